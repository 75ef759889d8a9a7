// VerifyCdromImage: READ(10) of 2048-byte blocks, 32 per command, against the image file.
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
    std::vector<uint8_t> fileData(kIsoChunkBytes);
    std::vector<uint8_t> unitData(kIsoChunkBytes);
    bool differs = false;
    const uint64_t chunks = (size + kIsoChunkBytes - 1) / kIsoChunkBytes;
    for (uint64_t i = 0; i < chunks; ++i) {
        if (onProgress) {
            onProgress(static_cast<int>(i * 100 / chunks));
        }
        const uint32_t fileBytes =
            static_cast<uint32_t>(std::min<uint64_t>(size - i * kIsoChunkBytes, kIsoChunkBytes));
        const uint32_t length =
            (fileBytes + kCdromBlockSize - 1) / kCdromBlockSize * kCdromBlockSize;
        file.read(reinterpret_cast<char*>(fileData.data()), fileBytes);
        if (static_cast<uint64_t>(file.gcount()) != fileBytes) {
            result.outcome = Outcome::FileFailed;
            return result;
        }
        if (onFileBytes) {
            onFileBytes(std::span<const uint8_t>(fileData.data(), fileBytes));
        }
        if (differs) {
            continue;  // the rest of the file is still hashed, but not read back
        }
        std::fill(unitData.begin(), unitData.end(), uint8_t{0});
        const device::Cdb cdb =
            device::MakeBlockCdb(device::kOpRead10, static_cast<uint32_t>(i * kIsoChunkBlocks),
                                 static_cast<uint16_t>(length / kCdromBlockSize));
        if (device::SCSICommandProcess(connection.Info(), device::kDataIn, cdb,
                                       std::span<uint8_t>(unitData.data(), length)) == 0) {
            result.outcome = Outcome::ReadFailed;
            return result;
        }
        const auto [fileAt, unitAt] =
            std::mismatch(fileData.begin(), fileData.begin() + fileBytes, unitData.begin());
        if (fileAt != fileData.begin() + fileBytes) {
            differs = true;
            result.outcome = Outcome::Mismatch;
            result.mismatchOffset =
                i * kIsoChunkBytes + static_cast<uint64_t>(fileAt - fileData.begin());
        }
    }
    if (onProgress) {
        onProgress(100);
    }
    return result;
}

}  // namespace quorvan::areas
