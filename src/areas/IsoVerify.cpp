// VerifyCdromImage: READ(10) of 2048-byte blocks, 32 per command, against the image file read in
// large blocks.
#include "areas/IsoVerify.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "areas/Connection.h"
#include "areas/IsoLoader.h"
#include "device/Transport.h"

namespace quorvan::areas {

IsoVerifyResult VerifyCdromImage(char cdromLetter, std::string_view imagePath,
                                 const std::function<void(std::span<const uint8_t>)>& onFileBytes,
                                 const std::function<void(int)>& onProgress) {
    using Outcome = IsoVerifyResult::Outcome;
    IsoVerifyResult result;
    std::ifstream file(std::string(imagePath), std::ios::binary);
    if (!file) {
        result.outcome = Outcome::FileFailed;
        return result;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    file.seekg(0, std::ios::beg);
    if (end < 0 || !file) {
        result.outcome = Outcome::FileFailed;
        return result;
    }
    const uint64_t size = static_cast<uint64_t>(end);

    LockedConnection connection(cdromLetter, CurrentManufacturerFilter(), CurrentProductFilter());
    if (!connection.Opened()) {
        result.outcome = Outcome::OpenFailed;
        return result;
    }
    // The file is read kIsoReadBytes at a time straight into one buffer; each 64 KiB command reads
    // into a second buffer of one chunk, which is compared with its part of the file block at
    // once, while both are still in the processor's cache. Both buffers live for the whole pass.
    const size_t blockBytes =
        static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(size, 1), kIsoReadBytes));
    std::vector<uint8_t> fileData(blockBytes);
    std::vector<uint8_t> unitData(kIsoChunkBytes);
    bool differs = false;
    int reported = -1;
    const uint64_t chunks = (size + kIsoChunkBytes - 1) / kIsoChunkBytes;
    for (uint64_t first = 0; first < size; first += blockBytes) {
        const auto fileBytes = static_cast<size_t>(std::min<uint64_t>(size - first, blockBytes));
        file.read(reinterpret_cast<char*>(fileData.data()),
                  static_cast<std::streamsize>(fileBytes));
        if (static_cast<uint64_t>(file.gcount()) != fileBytes) {
            result.outcome = Outcome::FileFailed;
            return result;
        }
        if (onFileBytes) {
            onFileBytes(std::span<const uint8_t>(fileData.data(), fileBytes));
        }
        // After the first difference the rest of the file is still handed on, but not read back.
        for (size_t at = 0; !differs && at < fileBytes; at += kIsoChunkBytes) {
            const uint64_t chunk = (first + at) / kIsoChunkBytes;
            const int percent = static_cast<int>(chunk * 100 / chunks);
            if (onProgress && percent != reported) {
                onProgress(percent);
                reported = percent;
            }
            const auto bytes = std::min<size_t>(fileBytes - at, kIsoChunkBytes);
            const auto length = (bytes + kCdromBlockSize - 1) / kCdromBlockSize * kCdromBlockSize;
            const device::Cdb cdb = device::MakeBlockCdb(
                device::kOpRead10, static_cast<uint32_t>(chunk * kIsoChunkBlocks),
                static_cast<uint16_t>(length / kCdromBlockSize));
            // A command that returns fewer bytes than asked for fails (the transport checks the
            // count), so no earlier chunk's bytes are ever compared.
            const auto unit = std::span<uint8_t>(unitData).first(length);
            if (device::SCSICommandProcess(connection.Info(), device::kDataIn, cdb, unit) == 0) {
                result.outcome = Outcome::ReadFailed;
                return result;
            }
            const uint8_t* expected = fileData.data() + at;
            if (std::memcmp(expected, unit.data(), bytes) != 0) {
                // Only a chunk that differs is searched for its first differing byte.
                const auto mismatch = std::mismatch(expected, expected + bytes, unit.begin());
                differs = true;
                result.outcome = Outcome::Mismatch;
                result.mismatchOffset =
                    first + at + static_cast<uint64_t>(mismatch.first - expected);
            }
        }
    }
    if (onProgress) {
        onProgress(100);
    }
    return result;
}

}  // namespace quorvan::areas
