// SPDX-License-Identifier: GPL-3.0-or-later
// The CD-ROM image loader: LoadIsoImage (declared with the other public operations in
// library/Operations.h) writes an ISO image file into the key's CD-ROM area in chunks of 64 KiB,
// each one WRITE(10) of 2048-byte blocks. The asynchronous form runs the transfer on a worker
// thread that reports through posted window messages (WM_DISK_PROGRESS, WM_ISO_LOAD_OK,
// WM_ISO_LOAD_FAIL, WM_ISO_OPEN_FAIL); the synchronous form runs it on the caller's thread.
//
// The loader does not check the image against the CD-ROM area's size or look at the partition
// mode: CheckIsoLoad (IsoChecks.h) does that before a load. It does make sure that the image
// goes to the key's CD-ROM unit: a letter of the key's disk unit is redirected to its partner.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/System.h"

namespace quorvan::areas {

inline constexpr uint32_t kCdromBlockSize = 2048;
// One WRITE(10) per 64 KiB chunk, 32 blocks of 2048 bytes.
inline constexpr uint32_t kIsoChunkBytes = 65536;
inline constexpr uint32_t kIsoChunkBlocks = kIsoChunkBytes / kCdromBlockSize;
// The image file is read 1 MiB (16 chunks) at a time, ahead of the commands that send it: large
// enough for few reads, small enough that the buffer of a load costs few fresh pages.
inline constexpr uint32_t kIsoReadBytes = 16 * kIsoChunkBytes;
// The request record holds a path of at most 259 characters and its terminator; a longer path
// is refused, never cut.
inline constexpr size_t kIsoPathCapacity = 260;
inline constexpr size_t kIsoMaxPathLength = kIsoPathCapacity - 1;
inline constexpr size_t kIsoFilterCapacity = 64;
// The starter sleeps this long before it waits for the worker to take its arguments.
inline constexpr uint32_t kIsoStartPauseMs = 150;

// The record that carries the arguments from the starter to the worker. It lives in the
// starter's frame; the worker copies what it needs, sets bArgumentsTaken and never touches the
// record again.
struct IsoLoadRequest {
    std::array<char, kIsoPathCapacity> szPath{};
    platform::WindowHandle hWindow = platform::kNoWindow;  // none for 0 and -1
    // The unit the image goes to: the key's CD-ROM unit when one was found (see ResolveCdromUnit).
    char cDriveLetter = 0;
    // The letter names a key that shows no CD-ROM unit: the worker writes nothing.
    bool bNoCdromUnit = false;
    std::array<char, kIsoFilterCapacity> szManufacturerFilter{};
    std::array<char, kIsoFilterCapacity> szProductFilter{};
    std::atomic<bool> bArgumentsTaken{false};
    uint32_t nBlockSize = kCdromBlockSize;
};

// Which unit an image for the key behind a letter goes to.
struct CdromUnit {
    enum class Kind : uint8_t {
        Same,      // the letter is a CD-ROM unit
        Partner,   // the letter is the key's disk unit; letter is its CD-ROM partner
        NoCdrom,   // the key shows no CD-ROM unit
        NotFound,  // no SMI key answered on the letter
    };
    Kind kind = Kind::NotFound;
    char letter = 0;  // the CD-ROM unit for Same and Partner, else the given letter

    // The key's CD-ROM unit was found, so an image may be written to `letter`.
    bool Found() const { return kind == Kind::Same || kind == Kind::Partner; }
};

// Decides the CD-ROM unit for a letter, from the drive type and GetPartnerDriveLetter. Runs an
// enumeration, so it must run on the thread that runs discovery (the caller's), never on the
// worker.
CdromUnit ResolveCdromUnit(char letter);

// Blocks until every worker started by LoadIsoImage has ended, including its unlock and close.
// Nothing in the load waits for the worker; a front end calls this before it exits and tests call
// it before they take down the simulated machine.
void WaitForIsoLoads();

// How a load in blocks ended.
struct IsoVerifyResult {
    enum class Outcome : uint8_t {
        Match,        // every byte of the image was written (and, with the read-back, reads back
                      // the same)
        Mismatch,     // mismatchOffset is the first byte that reads back differently
        ReadFailed,   // a READ(10) of the read-back failed
        WriteFailed,  // the load failed (a WRITE(10), the lock, or no CD-ROM unit)
        FileFailed,   // the image file could not be opened or read
        OpenFailed,   // no connection to the key
        Stopped,      // asked to stop between two blocks: `loadedBytes` were written (and read
                      // back, with the read-back)
    };
    Outcome outcome = Outcome::Match;
    uint64_t mismatchOffset = 0;
    // Bytes of the image the key took before the outcome, counted in whole chunks from the
    // image's start (the last chunk's padding not counted): 0 when nothing was written.
    uint64_t loadedBytes = 0;
    uint64_t imageBytes = 0;
};

// How a load in blocks runs: with or without the read-back, who hears its progress, and who may
// stop it between two blocks.
struct IsoBlockOptions {
    // Each block of the image file (kIsoReadBytes) is read back with READ(10), chunk by chunk,
    // right after its chunks were written, and compared with the bytes still in memory.
    bool readBack = true;
    // Percentages 0 to 100 (optional).
    std::function<void(int)> onProgress;
    // Asked before each block after the first (optional): when it answers true the load ends
    // there, every block before it written (and read back) whole (Stopped).
    std::function<bool()> stopRequested;
};

// The load of LoadIsoImage's synchronous form into the CD-ROM unit behind cdromLetter, in blocks of
// kIsoReadBytes: the file is read once, a block at a time, and with the read-back a front end can
// prove that every byte landed. Between two blocks is the load's safe point.
IsoVerifyResult LoadIsoImageInBlocks(std::string_view imagePath, char cdromLetter,
                                     const IsoBlockOptions& options);

// A load on the worker that a front end follows: the worker asks it before each block after the
// first whether to stop, and leaves its outcome here before it posts its outcome message.
class IsoLoadControl {
public:
    IsoLoadControl(std::function<bool()> stopRequested, bool readBack)
        : m_stopRequested(std::move(stopRequested)), m_readBack(readBack) {}
    bool StopRequested() const { return m_stopRequested && m_stopRequested(); }
    bool ReadBack() const { return m_readBack; }
    // How the load ended; a load that never told (it could not start) failed.
    IsoVerifyResult Result() const {
        const std::lock_guard lock(m_mutex);
        return m_result;
    }
    void Publish(const IsoVerifyResult& result) {
        const std::lock_guard lock(m_mutex);
        m_result = result;
    }

private:
    std::function<bool()> m_stopRequested;
    bool m_readBack = true;
    mutable std::mutex m_mutex;
    IsoVerifyResult m_result{IsoVerifyResult::Outcome::WriteFailed};
};

// The asynchronous form of LoadIsoImage run as LoadIsoImageInBlocks runs it: the worker posts the
// same messages to `window` (a load that stopped, or whose read-back differs, ends with
// WM_ISO_LOAD_FAIL), with its outcome in `control` before them. It may stop between two blocks,
// each one before written (and read back), when control.StopRequested(). Returns LoadIsoImage's
// result.
int32_t StartIsoLoadInBlocks(std::string_view imagePath, char letter, platform::WindowHandle window,
                             const std::shared_ptr<IsoLoadControl>& control);

}  // namespace quorvan::areas
