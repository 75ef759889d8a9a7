// SPDX-License-Identifier: GPL-3.0-or-later
// The controller's information blocks, per controller group. Command bytes: byte 0 and 1 select
// the command, byte 11 is the data length in 512-byte sectors, the named bytes carry parameters,
// every other byte is 0.
#include "device/ControllerBlocks.h"

#include <algorithm>
#include <cstring>

#include "device/Library.h"

namespace quorvan::device {

namespace {

// Writes a failure text, zero-terminated, at byte 432 of the buffer, as far as the buffer reaches.
void WriteFailureText(std::span<uint8_t> buffer, std::string_view text) {
    if (buffer.size() <= kBlockFailureTextOffset) {
        return;
    }
    auto target = buffer.subspan(kBlockFailureTextOffset);
    const size_t length = std::min(text.size(), target.size() - 1);
    std::copy_n(text.begin(), length, target.begin());
    target[length] = 0;
}

// The text convention of a failed read: the buffer zero-filled, the text at byte 432.
void FailRead(std::span<uint8_t> buffer, std::string_view text) {
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    WriteFailureText(buffer, text);
}

// Block reads of the connection form go through the data-in leg with LUN 0; those of the
// password form through the direct transport.
int32_t ReadBlock(DiskInfo& dinfo, BlockForm form, const Cdb& cdb, std::span<uint8_t> answer) {
    if (form == BlockForm::Password) {
        return DirectCommandRead(DirectTargetOf(dinfo), answer, cdb);
    }
    return SCSICommandRead(dinfo.hDisk.get(), dinfo.hAspiLib, cdb, answer, 0);
}

ReadStatus ReadRam(const DirectTarget& target, uint8_t page, uint32_t index,
                   std::span<uint8_t> buffer);
ReadStatus ReadSfr(const DirectTarget& target, std::span<uint8_t> buffer);

size_t CidBlockBytes(int chipType) {
    if (IsGroup9To15(chipType)) {
        return 2048;
    }
    return IsGroup16To28(chipType) ? 1024 : 512;
}

// CID read of ChipType 16 to 28: the block's place comes from the Flash block (bytes 258 and 259,
// and bit 5 of byte 14 choosing the area); the controller may answer with something other than
// the block's device descriptor, so the read is tried up to five times. Without the Flash block
// the place is unknown and the read fails: a block read from a guessed place is no CID block.
int32_t ReadCID16To28(DiskInfo& dinfo, std::span<uint8_t> buffer, BlockForm form) {
    constexpr int kAttempts = 5;
    if (buffer.size() < kSectorBytes) {
        return 0;
    }
    bool placeKnown = true;
    if (form == BlockForm::Password) {
        // The password form reads the WPRO block first and discards it; a short answer still
        // means the transfer is unsound.
        std::array<uint8_t, 2 * kSectorBytes> wpro{};
        placeKnown = DirectCommandReadStatus(DirectTargetOf(dinfo), wpro, MakeCdb(0xF0, 0x10, 2)) !=
                     ReadStatus::Short;
    }
    std::array<uint8_t, kSectorBytes> flash{};
    placeKnown = placeKnown && DoReadFlash(DirectTargetOf(dinfo), flash) != 0;
    if (!placeKnown) {
        std::fill(buffer.begin(), buffer.end(), uint8_t{0});
        return 0;
    }

    std::array<uint8_t, kRamAnswerBytes> answer{};
    bool succeeded = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Cdb cdb = MakeCdb(0xF0, 0x01, 3);
        cdb[2] = flash[258];
        cdb[3] = flash[259];
        cdb[5] = static_cast<uint8_t>(attempt);
        cdb[7] = (flash[14] & 0x20) != 0 ? 0x30 : 0x10;
        cdb[9] = 0x32;
        answer.fill(0);
        succeeded = ReadBlock(dinfo, form, cdb, answer) != 0;
        if (succeeded && answer[0] == 0x12 && answer[1] == 0x01) {
            break;
        }
    }
    // A device descriptor begins 12 01; anything else is not the CID block.
    if (succeeded && answer[0] == 0x12) {
        const size_t length = buffer.size() >= 1024 ? 1024 : kSectorBytes;
        std::copy_n(answer.begin(), length, buffer.begin());
        return 1;
    }
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    return 0;
}

}  // namespace

int32_t DoReadCID(DiskInfo& dinfo, std::span<uint8_t> buffer, BlockForm form) {
    if (buffer.empty()) {
        return 0;
    }
    const int chipType = dinfo.nChipType;
    if (form == BlockForm::Password) {
        const size_t clear = IsFirstGeneration(chipType) ? kSectorBytes : kCidImageBytes;
        std::fill_n(buffer.begin(), std::min(clear, buffer.size()), uint8_t{0});
    }
    if (IsGroup16To28(chipType)) {
        return ReadCID16To28(dinfo, buffer, form);
    }

    const size_t length = CidBlockBytes(chipType);
    Cdb cdb = MakeCdb(0xF0, 0x02, static_cast<uint8_t>(length / kSectorBytes));
    std::array<uint8_t, kCidImageBytes> image{};
    int32_t result = 0;
    const bool variant3252DG =
        form == BlockForm::Password ? dinfo.bIs3252DG != 0 : (chipType == 4 || chipType == 5);
    if (variant3252DG) {
        // The SM3252 D/G keeps the CID block's place at byte 256 of RAM page 0x10.
        std::array<uint8_t, kRamAnswerBytes> ram{};
        Cdb ramCdb = MakeCdb(0xF0, 0x2A, 3);
        ramCdb[7] = 0x10;
        const ReadStatus ramRead =
            form == BlockForm::Password
                ? SCSICommandProcessRead(&dinfo, ramCdb, ram)
                : ReadRam(DirectTargetOf(dinfo), 0x10, 0, std::span(ram).first(kSectorBytes));
        if (ramRead == ReadStatus::Complete) {
            cdb[2] = ram[256];
        } else if (ramRead == ReadStatus::Short) {
            // Without the page the block's place is a guess: no read from it.
            FailRead(buffer, kCIDFailText);
            return 0;
        }
    }
    if (form == BlockForm::Password && variant3252DG) {
        result = SCSICommandProcess(&dinfo, kDataIn, cdb, std::span(image).first(length));
    } else {
        result = ReadBlock(dinfo, form, cdb, std::span(image).first(length));
    }
    if (result == 0) {
        FailRead(buffer, kCIDFailText);
        return 0;
    }
    std::copy_n(image.begin(), std::min(buffer.size(), kCidImageBytes), buffer.begin());
    return 1;
}

int32_t DoWriteCID(DiskInfo& dinfo, std::span<uint8_t> buffer, BlockForm form) {
    const int chipType = dinfo.nChipType;
    const size_t length = CidBlockBytes(chipType);
    // The block is written whole; a shorter source would write zeros over the rest of it.
    if (buffer.size() < length) {
        return 0;
    }
    std::array<uint8_t, kCidImageBytes> image{};
    std::copy_n(buffer.begin(), std::min(buffer.size(), kCidImageBytes), image.begin());
    Cdb cdb{};
    if (IsGroup16To28(chipType)) {
        cdb = MakeCdb(0xF1, 0x41, 2);
        cdb[2] = 0x40;
        cdb[7] = 0x55;
        cdb[8] = 0x20;
    } else if (IsGroup9To15(chipType)) {
        cdb = MakeCdb(0xF1, 0x03, 4);
    } else {
        cdb = MakeCdb(0xF1, 0x03, 1);
        cdb[8] = 0x20;
    }
    const auto data = std::span(image).first(length);
    int32_t result = 0;
    if (form == BlockForm::Connection) {
        result = SCSICommandWrite(dinfo.hDisk.get(), dinfo.hAspiLib, cdb, data);
    } else if (IsGroup16To28(chipType)) {
        result = DirectCommandWrite(DirectTargetOf(dinfo), data, cdb, 0);
    } else {
        result = SCSICommandProcess(&dinfo, kDataOut, cdb, data);
    }
    if (result == 0) {
        WriteFailureText(buffer, kCIDFailText);
    }
    return result;
}

int32_t DoReadWPRO(DiskInfo& dinfo, std::span<uint8_t> buffer, BlockForm form) {
    const int chipType = dinfo.nChipType;
    if (IsGroup9To15(chipType)) {
        // The WPRO block is bytes 512 to 1023 of the 2048-byte CID block.
        std::array<uint8_t, kCidImageBytes> image{};
        if (DoReadCID(dinfo, image, form) == 0) {
            return 0;
        }
        std::copy_n(image.begin() + kSectorBytes, std::min(buffer.size(), kSectorBytes),
                    buffer.begin());
        return 1;
    }
    if (IsGroup16To28(chipType)) {
        // F0 10 answers two sectors; the WPRO block is the second.
        std::array<uint8_t, 2 * kSectorBytes> answer{};
        if (ReadBlock(dinfo, form, MakeCdb(0xF0, 0x10, 2), answer) == 0) {
            std::fill(buffer.begin(), buffer.end(), uint8_t{0});
            return 0;
        }
        std::copy_n(answer.begin() + kSectorBytes, std::min(buffer.size(), kSectorBytes),
                    buffer.begin());
        return 1;
    }
    if (buffer.size() < kSectorBytes) {
        return 0;
    }
    return ReadBlock(dinfo, form, MakeCdb(0xF0, 0x05, 1), buffer.first(kSectorBytes));
}

int32_t DoWriteWPRO(DiskInfo& dinfo, std::span<uint8_t> buffer, BlockForm form) {
    const int chipType = dinfo.nChipType;
    if (IsGroup16To28(chipType)) {
        size_t length = 0;
        if (form == BlockForm::Password) {
            // The password operations send the block and its copy right behind it.
            length = buffer.size() >= 2 * kSectorBytes ? 2 * kSectorBytes : 0;
        } else {
            length = std::min(buffer.size(), kMaxWproWriteBytes) / kSectorBytes * kSectorBytes;
        }
        if (length == 0) {
            return 0;
        }
        const Cdb cdb = MakeCdb(0xF1, 0x10, static_cast<uint8_t>(length / kSectorBytes));
        return DirectCommandWrite(DirectTargetOf(dinfo), buffer.first(length), cdb, 0);
    }
    if (buffer.size() < kSectorBytes) {
        return 0;
    }
    if (IsGroup9To15(chipType)) {
        // Written as part of the CID block: bytes 512 to 1023 (password form: also 1024 to 1535
        // and 1536 to 2047).
        std::array<uint8_t, kCidImageBytes> image{};
        if (DoReadCID(dinfo, image, form) == 0) {
            return 0;
        }
        const size_t copies = form == BlockForm::Password ? 3 : 1;
        for (size_t copy = 1; copy <= copies; ++copy) {
            std::copy_n(buffer.begin(), kSectorBytes, image.begin() + copy * kSectorBytes);
        }
        return DoWriteCID(dinfo, image, form);
    }
    const Cdb cdb = MakeCdb(0xF1, 0x10, 1);
    if (form == BlockForm::Password) {
        return SCSICommandProcess(&dinfo, kDataOut, cdb, buffer.first(kSectorBytes));
    }
    return SCSICommandWrite(dinfo.hDisk.get(), dinfo.hAspiLib, cdb, buffer.first(kSectorBytes));
}

int32_t DoReadPAR(DiskInfo& dinfo, std::span<uint8_t> buffer, BlockForm form) {
    if (form == BlockForm::Connection && buffer.size() < kSectorBytes) {
        return 0;
    }
    if (buffer.empty()) {
        return 0;
    }
    const int chipType = dinfo.nChipType;
    const Cdb cdb = IsGroup16To28(chipType) ? MakeCdb(0xF0, 0x2A, 1) : MakeCdb(0xF0, 0x04, 1);
    std::array<uint8_t, kSectorBytes> answer{};
    // The connection form always writes 512 bytes; the password form at most the given length,
    // and a failure clears all of it.
    const auto target = buffer.first(std::min(buffer.size(), kSectorBytes));
    if (ReadBlock(dinfo, form, cdb, answer) == 0) {
        FailRead(form == BlockForm::Connection ? target : buffer, kPARFailText);
        return 0;
    }
    std::copy_n(answer.begin(), target.size(), target.begin());
    return 1;
}

int32_t DoReadFlash(DiskInfo& dinfo, std::span<uint8_t> buffer) {
    if (buffer.size() < kSectorBytes) {
        return 0;
    }
    const auto block = buffer.first(kSectorBytes);
    std::fill(block.begin(), block.end(), uint8_t{0});
    return DoReadFlash(DirectTargetOf(dinfo), block);
}

int32_t DoReadFlash(const DirectTarget& target, std::span<uint8_t> buffer) {
    if (buffer.size() < kSectorBytes) {
        return 0;
    }
    const auto block = buffer.first(kSectorBytes);
    const int chipType = target.chipType;
    Cdb cdb{};
    if (IsGroup16To28(chipType)) {
        cdb = MakeCdb(0xF0, 0x06, 1);
    } else {
        cdb = MakeCdb(0xF0, 0x20, 1);
        if (IsGroup9To15(chipType)) {
            cdb[12] = 7;
        }
    }
    std::array<uint8_t, kSectorBytes> answer{};
    const int32_t result = DirectCommandRead(target, answer, cdb);
    if (result != 0) {
        std::copy(answer.begin(), answer.end(), block.begin());
    } else {
        FailRead(block, kFlashFailText);
    }
    if (IsGroup16To28(chipType)) {
        // These controllers keep part of the flash geometry in special-function registers and
        // RAM pages. A refused read leaves zeros in the bytes it would have given; a short one
        // fails the whole block, which would otherwise carry bytes of a broken transfer.
        bool shortAnswer = false;
        std::array<uint8_t, kSectorBytes> sfr{};
        shortAnswer |= ReadSfr(target, sfr) == ReadStatus::Short;
        block[10] = sfr[289];
        block[11] = sfr[290];
        block[13] = sfr[291];
        block[14] = sfr[292];
        block[15] = sfr[128];

        const uint8_t geometryPage = (chipType >= 24 && chipType <= 27) ? 0xD8 : 0xF8;
        std::array<uint8_t, kSectorBytes> ram{};
        shortAnswer |= ReadRam(target, geometryPage, 0, ram) == ReadStatus::Short;
        block[12] = ram[382];
        block[16] = ram[362];
        block[17] = ram[363];
        std::copy_n(ram.begin() + 336, 6, block.begin() + 18);

        ram.fill(0);
        shortAnswer |= ReadRam(target, 0xF4, 0, ram) == ReadStatus::Short;
        block[309] = ram[383];
        block[24] = ram[384];
        block[25] = ram[385];
        block[26] = ram[368];
        if (shortAnswer) {
            FailRead(block, kFlashFailText);
            return 0;
        }
    }
    return result;
}

int32_t DoReadRAM(const DirectTarget& target, uint8_t page, uint32_t index,
                  std::span<uint8_t> buffer) {
    return ReadRam(target, page, index, buffer) == ReadStatus::Complete ? 1 : 0;
}

int32_t DoReadSFR(const DirectTarget& target, std::span<uint8_t> buffer) {
    return ReadSfr(target, buffer) == ReadStatus::Complete ? 1 : 0;
}

namespace {

ReadStatus ReadRam(const DirectTarget& target, uint8_t page, uint32_t index,
                   std::span<uint8_t> buffer) {
    const size_t start = static_cast<size_t>(index) * kSectorBytes;
    if (buffer.empty() || index >= kRamAnswerBytes / kSectorBytes ||
        start + buffer.size() > kRamAnswerBytes) {
        return ReadStatus::Failed;
    }
    const int chipType = target.chipType;
    Cdb cdb{};
    size_t length = kRamAnswerBytes;
    if (IsGroup16To28(chipType)) {
        cdb = MakeCdb(0xF0, 0x04, 3);
        cdb[2] = page;
    } else if (IsGroup9To15(chipType)) {
        cdb = MakeCdb(0xF0, 0x30, 2);
        cdb[2] = page;
        cdb[4] = 4;
        cdb[7] = page;
        length = 2 * kSectorBytes;
    } else {
        cdb = MakeCdb(0xF0, 0x2A, 3);
        cdb[7] = page;
    }
    std::array<uint8_t, kRamAnswerBytes> answer{};
    const ReadStatus status = DirectCommandReadStatus(target, std::span(answer).first(length), cdb);
    if (status != ReadStatus::Complete) {
        FailRead(buffer, kRAMFailText);
        return status;
    }
    std::copy_n(answer.begin() + static_cast<std::ptrdiff_t>(start), buffer.size(), buffer.begin());
    return status;
}

ReadStatus ReadSfr(const DirectTarget& target, std::span<uint8_t> buffer) {
    if (buffer.empty()) {
        return ReadStatus::Failed;
    }
    const Cdb cdb =
        IsGroup16To28(target.chipType) ? MakeCdb(0xF0, 0x03, 1) : MakeCdb(0xF0, 0x26, 1);
    std::array<uint8_t, kSectorBytes> answer{};
    const ReadStatus status = DirectCommandReadStatus(target, answer, cdb);
    if (status != ReadStatus::Complete) {
        FailRead(buffer, kSFRFailText);
        return status;
    }
    std::copy_n(answer.begin(), std::min(buffer.size(), kSectorBytes), buffer.begin());
    return status;
}

// The apply step's code: LJMP 0xD017 over a model tag (data, never executed), then at 0xD017 a
// short delay loop (MOV R7,#16; DJNZ R7,$) and RET back to the firmware that called it.
consteval std::array<uint8_t, kApplyImageBytes> MakeApplyImage(const char (&tag)[7]) {
    std::array<uint8_t, kApplyImageBytes> image{};
    constexpr size_t kEntry = 0x17;  // 0xD017 - 0xD000
    image[0] = 0x02;                 // LJMP addr16
    image[1] = 0xD0;
    image[2] = 0x17;
    for (size_t i = 0; i < 6; ++i) {
        image[3 + i] = static_cast<uint8_t>(tag[i]);
    }
    image[kEntry + 0] = 0x7F;  // MOV R7,#0x10
    image[kEntry + 1] = 0x10;
    image[kEntry + 2] = 0xDF;  // DJNZ R7,rel -2 (to itself)
    image[kEntry + 3] = 0xFE;
    image[kEntry + 4] = 0x22;  // RET
    return image;
}

constexpr auto kApplyImage3255AB = MakeApplyImage("3255AB");  // ChipType 17
constexpr auto kApplyImage3257AA = MakeApplyImage("3257AA");  // ChipType 19
constexpr auto kApplyImage3255EN = MakeApplyImage("3255EN");  // ChipType 20

}  // namespace

std::span<const uint8_t> ApplyStepImage(int chipType) {
    switch (chipType) {
        case 17:
            return kApplyImage3255AB;
        case 19:
            return kApplyImage3257AA;
        case 20:
            return kApplyImage3255EN;
        default:
            return {};
    }
}

int32_t DoApplyStep(DiskInfo& dinfo, uint32_t pauseMs) {
    const auto image = ApplyStepImage(dinfo.nChipType);
    int32_t result = 0;
    if (!image.empty()) {
        // F1 0A loads the image at controller address 0xD000 (bytes 2 and 3) and runs it.
        std::array<uint8_t, kApplyImageBytes> staging{};
        std::copy(image.begin(), image.end(), staging.begin());
        Cdb cdb = MakeCdb(0xF1, 0x0A, kApplyImageBytes / kSectorBytes);
        cdb[2] = kApplyImageAddress >> 8;
        cdb[3] = kApplyImageAddress & 0xFF;
        result = SCSICommandProcess(&dinfo, kDataOut, cdb, staging);
    } else {
        result = SCSICommandProcess(&dinfo, kDataIn, MakeCdb(0xF0, 0x2C), {});
    }
    Pause(pauseMs);
    return result;
}

}  // namespace quorvan::device
