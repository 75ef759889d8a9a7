// SPDX-License-Identifier: GPL-3.0-or-later
// LoadIsoImage: the starter, the worker and the transfer that both forms share; and the load in
// blocks (LoadIsoImageInBlocks, StartIsoLoadInBlocks), the same transfer with a safe point between
// two blocks and, when asked, each block read back.
//
// Message order seen by a window (asynchronous form): a progress value before each chunk whose
// percentage differs from the one before, then WM_ISO_LOAD_OK or WM_ISO_LOAD_FAIL, then progress
// 0 and 100; or WM_ISO_OPEN_FAIL alone when no
// connection could be opened. The synchronous form posts only the progress before the chunks.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "areas/Connection.h"
#include "areas/IsoLoader.h"
#include "device/Library.h"
#include "device/Transport.h"
#include "device/VolumeLock.h"
#include "library/Operations.h"

namespace quorvan {

namespace areas {

namespace {

using platform::CurrentSystem;
using platform::WindowHandle;

// The worker's own copy of the request: what the transfer needs once the starter has returned.
struct IsoTransferArgs {
    std::string path;
    char letter = 0;
    bool noCdromUnit = false;
    std::string manufacturerFilter;
    std::string productFilter;
    WindowHandle window = platform::kNoWindow;
    uint32_t blockSize = kCdromBlockSize;
    // When set, progress goes here instead of to the window.
    std::function<void(int)> onProgress;
    // Where the outcome lands, when someone wants it; with readBack every block is read back
    // after it was written.
    IsoVerifyResult* result = nullptr;
    bool readBack = false;
    // A load in blocks (one with a result) may stop between two blocks when this answers true.
    std::function<bool()> stopRequested;
    // A worker's load that a front end follows: it gets the outcome before the outcome messages.
    std::shared_ptr<IsoLoadControl> control;
};

// What the starter and the worker share to hand over the arguments. Owned jointly, so that the
// worker's notification never reaches a starter frame that has already returned.
struct Handshake {
    std::mutex mutex;
    std::condition_variable taken;
};

// Counts the running workers, so that a front end or a test can wait for them to end.
class WorkerRegistry {
public:
    void Started() {
        std::lock_guard lock(m_mutex);
        ++m_running;
    }
    void Ended() {
        std::lock_guard lock(m_mutex);
        --m_running;
        m_idle.notify_all();
    }
    void WaitIdle() {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_running == 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_running = 0;
};

WorkerRegistry& Workers() {
    static WorkerRegistry registry;
    return registry;
}

// Marks a worker as ended on every way out of its body.
struct WorkerEnd {
    WorkerEnd() = default;
    WorkerEnd(const WorkerEnd&) = delete;
    WorkerEnd& operator=(const WorkerEnd&) = delete;
    ~WorkerEnd() { Workers().Ended(); }
};

std::string ArrayText(const char* text, size_t capacity) {
    return std::string(text, strnlen(text, capacity));
}

template <size_t N>
void CopyText(std::array<char, N>& target, std::string_view text) {
    target.fill('\0');
    std::memcpy(target.data(), text.data(), std::min(text.size(), N - 1));
}

WindowHandle NormaliseWindow(WindowHandle window) {
    return window == -1 ? platform::kNoWindow : window;
}

void Post(WindowHandle window, uint32_t message, uintptr_t wParam) {
    if (window != platform::kNoWindow) {
        CurrentSystem().GetWindows().Post(window, message, wParam, 0);
    }
}

void ReportProgress(const IsoTransferArgs& args, int percent) {
    if (args.onProgress) {
        args.onProgress(percent);
    } else {
        Post(args.window, WM_DISK_PROGRESS, static_cast<uintptr_t>(percent));
    }
}

void SetOutcome(const IsoTransferArgs& args, IsoVerifyResult::Outcome outcome,
                uint64_t mismatchOffset = 0) {
    if (args.result != nullptr) {
        args.result->outcome = outcome;
        args.result->mismatchOffset = mismatchOffset;
    }
}

// One READ(10) per chunk of a block that was just written, compared with the bytes it was written
// from. `block` holds the chunks first..end-1 of the image from its start; `size` is the image's.
bool ReadBackBlock(device::DiskInfo* connection, const IsoTransferArgs& args,
                   std::span<const uint8_t> block, uint64_t first, uint64_t end, uint64_t size,
                   std::vector<uint8_t>& unitData) {
    for (uint64_t i = first; i < end; ++i) {
        const auto fileBytes =
            static_cast<uint32_t>(std::min<uint64_t>(size - i * kIsoChunkBytes, kIsoChunkBytes));
        const uint32_t length = (fileBytes + args.blockSize - 1) / args.blockSize * args.blockSize;
        const device::Cdb cdb =
            device::MakeBlockCdb(device::kOpRead10, static_cast<uint32_t>(i * kIsoChunkBlocks),
                                 static_cast<uint16_t>(length / args.blockSize));
        // A command that returns fewer bytes than asked for fails (the transport checks the
        // count), so no earlier chunk's bytes are ever compared.
        const auto unit = std::span<uint8_t>(unitData).first(length);
        if (device::SCSICommandProcess(connection, device::kDataIn, cdb, unit) == 0) {
            device::DebugLog("LoadIsoImage: reading a written chunk back failed\r\n");
            SetOutcome(args, IsoVerifyResult::Outcome::ReadFailed);
            return false;
        }
        const uint8_t* expected = block.data() + (i - first) * kIsoChunkBytes;
        if (std::memcmp(expected, unit.data(), fileBytes) != 0) {
            // Only a chunk that differs is searched for its first differing byte.
            const auto mismatch = std::mismatch(expected, expected + fileBytes, unit.begin());
            SetOutcome(args, IsoVerifyResult::Outcome::Mismatch,
                       i * kIsoChunkBytes + static_cast<uint64_t>(mismatch.first - expected));
            return false;
        }
    }
    return true;
}

// The chunks of the image file, each one WRITE(10). True when every chunk was written (and, for a
// load with read-back, read back the same). The file is read kIsoReadBytes at a time; progress is
// reported before a chunk when the percentage differs from the one reported last.
bool WriteImage(device::DiskInfo* connection, const IsoTransferArgs& args) {
    using Outcome = IsoVerifyResult::Outcome;
    std::ifstream file(args.path, std::ios::binary);
    if (!file) {
        device::DebugLog("LoadIsoImage: cannot open the image file\r\n");
        SetOutcome(args, Outcome::FileFailed);
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    if (end < 0 || !file) {
        device::DebugLog("LoadIsoImage: cannot take the image file's size\r\n");
        SetOutcome(args, Outcome::FileFailed);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(end);
    if (args.result != nullptr) {
        args.result->imageBytes = size;
    }
    const uint64_t chunks = size / kIsoChunkBytes + (size % kIsoChunkBytes != 0 ? 1 : 0);
    // WRITE(10) addresses 2^32 blocks; an image beyond that cannot be placed at all.
    if (chunks * kIsoChunkBlocks > (uint64_t{1} << 32)) {
        device::DebugLog("LoadIsoImage: the image is too large for WRITE(10)\r\n");
        SetOutcome(args, Outcome::WriteFailed);
        return false;
    }
    constexpr uint64_t kChunksPerRead = kIsoReadBytes / kIsoChunkBytes;
    std::vector<uint8_t> buffer(static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(chunks, 1) * kIsoChunkBytes, kIsoReadBytes)));
    std::vector<uint8_t> unitData(args.readBack ? kIsoChunkBytes : 0);
    uint64_t available = 0;  // bytes of the buffer that the last read filled
    int posted = -1;
    for (uint64_t i = 0; i < chunks; ++i) {
        const uint64_t remaining = size - i * kIsoChunkBytes;
        const uint32_t fileBytes =
            static_cast<uint32_t>(std::min<uint64_t>(remaining, kIsoChunkBytes));
        // The last chunk is rounded up to whole blocks.
        const uint32_t length = (fileBytes + args.blockSize - 1) / args.blockSize * args.blockSize;
        const device::Cdb cdb =
            device::MakeBlockCdb(device::kOpWrite10, static_cast<uint32_t>(i * kIsoChunkBlocks),
                                 static_cast<uint16_t>(length / args.blockSize));
        const double fraction = static_cast<double>(i) / static_cast<double>(chunks) * 100.0;
        const int percent = static_cast<int>(fraction);
        if (percent != posted) {
            ReportProgress(args, percent);
            posted = percent;
        }

        const size_t offset = static_cast<size_t>(i % kChunksPerRead) * kIsoChunkBytes;
        // Between two blocks, every block before written (and read back), is where a load may
        // stop.
        if (offset == 0 && i > 0 && args.result != nullptr && args.stopRequested &&
            args.stopRequested()) {
            args.result->outcome = Outcome::Stopped;
            return false;
        }
        if (offset == 0) {
            file.read(reinterpret_cast<char*>(buffer.data()),
                      static_cast<std::streamsize>(std::min<uint64_t>(remaining, buffer.size())));
            available = static_cast<uint64_t>(file.gcount());
        }
        // A file that shrank under the load gives fewer bytes than its size promised: that is a
        // failed read, not a shorter chunk. The chunks that were read in full are sent first.
        if (available < offset + fileBytes) {
            device::DebugLog("LoadIsoImage: reading the image file failed\r\n");
            SetOutcome(args, Outcome::FileFailed);
            return false;
        }
        const auto chunk = std::span<uint8_t>(buffer).subspan(offset, length);
        // The bytes that pad the last block are zeros, not earlier data of the buffer.
        std::fill(chunk.begin() + fileBytes, chunk.end(), uint8_t{0});
        if (device::SCSICommandProcess(connection, device::kDataOut, cdb, chunk) == 0) {
            SetOutcome(args, Outcome::WriteFailed);
            return false;
        }
        if (args.result != nullptr) {
            args.result->loadedBytes = i * kIsoChunkBytes + fileBytes;
        }
        // A block is read back once its last chunk is written, while its bytes are still here.
        const bool blockWritten = (i + 1) % kChunksPerRead == 0 || i + 1 == chunks;
        if (args.readBack && blockWritten &&
            !ReadBackBlock(connection, args, buffer, i - i % kChunksPerRead, i + 1, size,
                           unitData)) {
            return false;
        }
    }
    return true;
}

// The transfer: open the key and the image, write the chunks, report. The asynchronous form
// (worker) also posts WM_ISO_OPEN_FAIL and the outcome messages.
int32_t RunTransfer(const IsoTransferArgs& args, bool asynchronous) {
    // A front end that follows the load reads its outcome once the outcome message came.
    const auto publish = [&args] {
        if (args.control && args.result != nullptr) {
            args.control->Publish(*args.result);
        }
    };
    LockedConnection connection(args.letter, args.manufacturerFilter, args.productFilter);
    if (!connection.Opened()) {
        SetOutcome(args, IsoVerifyResult::Outcome::OpenFailed);
        if (asynchronous) {
            publish();
            Post(args.window, WM_ISO_OPEN_FAIL, 0);
        }
        return 0;
    }
    bool ok = false;
    SetOutcome(args, IsoVerifyResult::Outcome::WriteFailed);
    if (args.noCdromUnit) {
        // An image must never land in a public or security area.
        device::DebugLog("LoadIsoImage: the key shows no CD-ROM unit\r\n");
    } else if (device::LockForChange(*connection.Info()) != 0) {
        ok = WriteImage(connection.Info(), args);
        if (ok) {
            SetOutcome(args, IsoVerifyResult::Outcome::Match);
        }
    }
    if (asynchronous) {
        publish();
        Post(args.window, ok ? WM_ISO_LOAD_OK : WM_ISO_LOAD_FAIL, 0);
        Post(args.window, WM_DISK_PROGRESS, 0);
        Post(args.window, WM_DISK_PROGRESS, 100);
    }
    return ok ? 1 : 0;
    // The connection is unlocked and closed here, after the outcome messages.
}

// Why a path cannot go into the request record, or nullptr when it can.
const char* PathRefusal(std::string_view imagePath) {
    if (imagePath.size() > kIsoMaxPathLength) {
        return "LoadIsoImage: the image path is longer than 259 characters\r\n";
    }
    if (imagePath.find('\0') != std::string_view::npos) {
        return "LoadIsoImage: the image path holds a NUL character\r\n";
    }
    return nullptr;
}

// A request the starter refuses before any worker exists: the same outcome messages as a failed
// load, so that a window waiting for them is not left waiting.
int32_t Refuse(std::string_view reason, bool asynchronous, WindowHandle window) {
    device::DebugLog(reason);
    if (asynchronous) {
        Post(window, WM_ISO_LOAD_FAIL, 0);
        Post(window, WM_DISK_PROGRESS, 0);
        Post(window, WM_DISK_PROGRESS, 100);
    }
    return 0;
}

}  // namespace

CdromUnit ResolveCdromUnit(char letter) {
    auto& volumes = CurrentSystem().GetVolumes();
    if (volumes.GetDriveType(letter) == platform::DriveType::CdRom) {
        return {CdromUnit::Kind::Same, letter};
    }
    const char partner = GetPartnerDriveLetter(letter);
    if (partner == 0) {
        return {CdromUnit::Kind::NotFound, letter};
    }
    if (partner != letter && volumes.GetDriveType(partner) == platform::DriveType::CdRom) {
        return {CdromUnit::Kind::Partner, partner};
    }
    return {CdromUnit::Kind::NoCdrom, letter};
}

void WaitForIsoLoads() {
    Workers().WaitIdle();
}

IsoVerifyResult LoadIsoImageInBlocks(std::string_view imagePath, char cdromLetter,
                                     const IsoBlockOptions& options) {
    IsoVerifyResult result;
    if (const char* refusal = PathRefusal(imagePath)) {
        device::DebugLog(refusal);
        result.outcome = IsoVerifyResult::Outcome::FileFailed;
        return result;
    }
    const CdromUnit unit = ResolveCdromUnit(cdromLetter);
    IsoTransferArgs args;
    args.path = std::string(imagePath);
    args.letter = unit.letter;
    args.noCdromUnit = !unit.Found();
    args.manufacturerFilter = CurrentManufacturerFilter();
    args.productFilter = CurrentProductFilter();
    args.onProgress = options.onProgress;
    args.stopRequested = options.stopRequested;
    args.result = &result;
    args.readBack = options.readBack;
    if (RunTransfer(args, false) != 0 && options.onProgress) {
        options.onProgress(100);
    }
    return result;
}

namespace {

// LoadIsoImage, and with a control the worker's load in blocks with safe points.
int32_t StartLoad(std::string_view imagePath, int32_t synchronous, char letter, WindowHandle window,
                  const std::shared_ptr<IsoLoadControl>& control) {
    const bool asynchronous = synchronous == 0;
    window = NormaliseWindow(window);
    if (const char* refusal = PathRefusal(imagePath)) {
        return Refuse(refusal, asynchronous, window);
    }

    // The request record lives in the caller's frame.
    IsoLoadRequest request;
    CopyText(request.szPath, imagePath);
    request.hWindow = window;
    const CdromUnit unit = ResolveCdromUnit(letter);
    request.cDriveLetter = unit.letter;
    // A key that was not found goes on to the open, which reports it (WM_ISO_OPEN_FAIL); one
    // that answers on a letter that is not a CD-ROM unit must not be written.
    request.bNoCdromUnit = !unit.Found();
    CopyText(request.szManufacturerFilter, CurrentManufacturerFilter());
    CopyText(request.szProductFilter, CurrentProductFilter());
    request.nBlockSize = kCdromBlockSize;

    auto copyArguments = [](const IsoLoadRequest& from) {
        IsoTransferArgs args;
        args.path = ArrayText(from.szPath.data(), from.szPath.size());
        args.letter = from.cDriveLetter;
        args.noCdromUnit = from.bNoCdromUnit;
        args.manufacturerFilter =
            ArrayText(from.szManufacturerFilter.data(), from.szManufacturerFilter.size());
        args.productFilter = ArrayText(from.szProductFilter.data(), from.szProductFilter.size());
        args.window = from.hWindow;
        args.blockSize = from.nBlockSize;
        return args;
    };

    if (!asynchronous) {
        return RunTransfer(copyArguments(request), false);
    }

    // Start the worker, pause, then wait (blocking, not spinning) until the worker
    // has copied the record.
    auto handshake = std::make_shared<Handshake>();
    Workers().Started();
    try {
        std::thread worker(
            [&request, handshake, copyArguments, control, lent = platform::LentUnits()] {
                const WorkerEnd end;
                // A key beyond the letters is reached through the starter's aliases.
                const platform::UnitAliases aliases(lent);
                IsoTransferArgs args = copyArguments(request);
                IsoVerifyResult result;
                if (control) {
                    args.control = control;
                    args.result = &result;
                    args.readBack = control->ReadBack();
                    args.stopRequested = [control] { return control->StopRequested(); };
                }
                {
                    std::lock_guard lock(handshake->mutex);
                    request.bArgumentsTaken.store(true, std::memory_order_release);
                }
                // From here on the starter's record may be gone; only the handshake is shared.
                handshake->taken.notify_all();
                try {
                    RunTransfer(args, true);
                } catch (const std::exception&) {
                    // Nothing may escape a thread; a window still learns that the load failed.
                    device::DebugLog("LoadIsoImage: the transfer ended with an exception\r\n");
                    Post(args.window, WM_ISO_LOAD_FAIL, 0);
                }
            });
        worker.detach();
    } catch (const std::system_error&) {
        Workers().Ended();
        return Refuse("LoadIsoImage: cannot start the worker thread\r\n", true, window);
    }
    CurrentSystem().GetClock().Sleep(kIsoStartPauseMs);
    std::unique_lock lock(handshake->mutex);
    handshake->taken.wait(
        lock, [&request] { return request.bArgumentsTaken.load(std::memory_order_acquire); });
    return 1;
}

}  // namespace

int32_t StartIsoLoadInBlocks(std::string_view imagePath, char letter, WindowHandle window,
                             const std::shared_ptr<IsoLoadControl>& control) {
    return StartLoad(imagePath, 0, letter, window, control);
}

}  // namespace areas

int32_t LoadIsoImage(std::string_view imagePath, int32_t synchronous, char letter,
                     WindowHandle window) {
    return areas::StartLoad(imagePath, synchronous, letter, window, nullptr);
}

}  // namespace quorvan
