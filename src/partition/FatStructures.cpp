// SPDX-License-Identifier: GPL-3.0-or-later
// Encoders and decoders of the on-disk FAT structures. Each structure's field offsets appear
// here once, in its encoder and its decoder side by side.
#include "partition/FatStructures.h"

#include <algorithm>

namespace quorvan::partition::fat {

namespace {

// Little-endian fields of a sector, byte by byte.
class LittleEndian {
public:
    // Writes the low byte first and the high byte after it, so the stored order is the same on any
    // host; offsets such as 17 and 19 need no alignment because every access is a single byte.
    static void Put16(SectorSpan s, size_t at, uint16_t value) {
        s[at] = static_cast<uint8_t>(value);
        s[at + 1] = static_cast<uint8_t>(value >> 8);
    }
    static void Put32(SectorSpan s, size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            s[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    // Each byte is promoted to int before the shift, so the high byte moves into bits 8..15 and
    // nothing is lost before the cast back to 16 bits.
    static uint16_t Get16(ConstSectorSpan s, size_t at) {
        return static_cast<uint16_t>(s[at] | s[at + 1] << 8);
    }
    // The lower-addressed pair supplies bits 0..15. For example, bytes 78 56 34 12 read as
    // 0x12345678.
    static uint32_t Get32(ConstSectorSpan s, size_t at) {
        return uint32_t{Get16(s, at)} | uint32_t{Get16(s, at + 2)} << 16;
    }
};
using Le = LittleEndian;

// The caller must keep at + N within the 512-byte sector; every byte of the array is copied as it
// is.
template <size_t N>
void PutBytes(SectorSpan s, size_t at, const std::array<uint8_t, N>& bytes) {
    std::copy(bytes.begin(), bytes.end(), s.begin() + static_cast<ptrdiff_t>(at));
}

// Copies exactly N bytes starting at `at` into a new array; the sector itself is not changed.
template <size_t N>
std::array<uint8_t, N> GetBytes(ConstSectorSpan s, size_t at) {
    std::array<uint8_t, N> bytes{};
    std::copy_n(s.begin() + static_cast<ptrdiff_t>(at), N, bytes.begin());
    return bytes;
}

// Partition entry fields, from the entry's first byte.
constexpr size_t kEntryStatus = 0;
// The three bytes follow in the order head, sector, cylinder, as the PartitionEntry fields are
// declared.
constexpr size_t kEntryFirstChs = 1;  // head, sector, cylinder
constexpr size_t kEntryType = 4;
constexpr size_t kEntryLastChs = 5;
// The LBA field and the sector count are each four bytes, which makes each entry 16 bytes. Entry 3
// therefore ends at 446 + 64 = 510, just before the boot signature.
constexpr size_t kEntryFirstLba = 8;
constexpr size_t kEntrySectors = 12;

// Boot sector fields common to both forms.
constexpr size_t kJump = 0;
constexpr size_t kOemName = 3;
constexpr size_t kBytesPerSector = 11;
constexpr size_t kSectorsPerCluster = 13;
constexpr size_t kReservedSectors = 14;
constexpr size_t kFatCount = 16;
constexpr size_t kRootEntries = 17;
constexpr size_t kTotalSectors16 = 19;
constexpr size_t kMedia = 21;
constexpr size_t kFatSectors16 = 22;
constexpr size_t kSectorsPerTrack = 24;
constexpr size_t kHeads = 26;
constexpr size_t kHiddenSectors = 28;
constexpr size_t kTotalSectors32 = 32;
// FAT32 fields.
constexpr size_t kFatSectors32 = 36;
// Bytes 36..51 are shared between the two forms. The FAT32 fields here lie over the FAT12/FAT16
// extended block, so the form decides which of the two sets gets written or read.
constexpr size_t kExtendedFlags = 40;
constexpr size_t kVersion = 42;
constexpr size_t kRootCluster = 44;
constexpr size_t kFsInfoSector = 48;
constexpr size_t kBackupBootSector = 50;
// The extended block: at 36 in the FAT12/FAT16 form, at 64 in the FAT32 form.
constexpr size_t kFat16Extended = 36;
// The offsets below count from the start of the extended block. They run from the drive number at
// 0 to the end of the type field at 26, so the block ends at 62 or at 90, where the boot code
// begins.
constexpr size_t kFat32Extended = 64;
constexpr size_t kExtDriveNumber = 0;
constexpr size_t kExtReserved = 1;
constexpr size_t kExtBootSignature = 2;
constexpr size_t kExtVolumeSerial = 3;
constexpr size_t kExtVolumeLabel = 7;
constexpr size_t kExtFileSystemType = 18;

// FSInfo fields.
constexpr size_t kFsInfoLeadSignature = 0;
constexpr size_t kFsInfoStructSignature = 484;
constexpr size_t kFsInfoFreeClusters = 488;
constexpr size_t kFsInfoNextFree = 492;
constexpr uint32_t kLeadSignature = 0x41615252;    // "RRaA"
constexpr uint32_t kStructSignature = 0x61417272;  // "rrAa"

// The bits of a FAT entry: 12, 16 or 28 (FAT32 keeps four more, reserved).
uint32_t EntryMask(FatType type) {
    // Each mask is also the value used as the end-of-chain mark by FreshFatHead.
    switch (type) {
        case FatType::Fat12:
            return 0x0FFF;
        case FatType::Fat16:
            return 0xFFFF;
        case FatType::Fat32:
            return 0x0FFFFFFF;
    }
    // This line is reached only when `type` holds a value outside the three enumerators.
    return 0;
}

// This one choice places the extended block for both the encoder and the decoder, so their offsets
// cannot drift apart.
size_t ExtendedBlock(BootSectorForm form) {
    return form == BootSectorForm::Fat32 ? kFat32Extended : kFat16Extended;
}

}  // namespace

void PutBootSignature(SectorSpan sector) {
    PutBytes(sector, kBootSignatureOffset, kBootSignature);
}

// This is true only when bytes 510 and 511 match the two signature bytes exactly.
bool HasBootSignature(ConstSectorSpan sector) {
    return GetBytes<2>(sector, kBootSignatureOffset) == kBootSignature;
}

// The entry starts at 446 + 16 × index; for example, index 1 starts at 462. Index must be 0..3.
// The CHS bytes are stored as given, so the caller must pack the cylinder's high bits into the
// sector byte.
void EncodePartitionEntry(const PartitionEntry& entry, SectorSpan mbr, size_t index) {
    const size_t at = kPartitionTableOffset + index * kPartitionEntrySize;
    mbr[at + kEntryStatus] = entry.status;
    PutBytes(mbr, at + kEntryFirstChs,
             std::array<uint8_t, 3>{entry.firstHead, entry.firstSector, entry.firstCylinder});
    mbr[at + kEntryType] = entry.type;
    PutBytes(mbr, at + kEntryLastChs,
             std::array<uint8_t, 3>{entry.lastHead, entry.lastSector, entry.lastCylinder});
    Le::Put32(mbr, at + kEntryFirstLba, entry.firstLba);
    Le::Put32(mbr, at + kEntrySectors, entry.sectors);
}

// This mirrors the encoder field by field, so encoding and then decoding an entry gives back an
// equal PartitionEntry.
PartitionEntry DecodePartitionEntry(ConstSectorSpan mbr, size_t index) {
    const size_t at = kPartitionTableOffset + index * kPartitionEntrySize;
    PartitionEntry entry;
    entry.status = mbr[at + kEntryStatus];
    entry.firstHead = mbr[at + kEntryFirstChs];
    entry.firstSector = mbr[at + kEntryFirstChs + 1];
    entry.firstCylinder = mbr[at + kEntryFirstChs + 2];
    entry.type = mbr[at + kEntryType];
    entry.lastHead = mbr[at + kEntryLastChs];
    entry.lastSector = mbr[at + kEntryLastChs + 1];
    entry.lastCylinder = mbr[at + kEntryLastChs + 2];
    entry.firstLba = Le::Get32(mbr, at + kEntryFirstLba);
    entry.sectors = Le::Get32(mbr, at + kEntrySectors);
    return entry;
}

// The BPB fields from 11 to 35 are written for both forms. For FAT32, rootEntries, totalSectors16
// and fatSectors16 go out as whatever the struct holds, normally zero.
void EncodeBootSector(const BootSector& b, SectorSpan s) {
    PutBytes(s, kJump, b.jump);
    PutBytes(s, kOemName, b.oemName);
    Le::Put16(s, kBytesPerSector, b.bytesPerSector);
    s[kSectorsPerCluster] = b.sectorsPerCluster;
    Le::Put16(s, kReservedSectors, b.reservedSectors);
    s[kFatCount] = b.fatCount;
    Le::Put16(s, kRootEntries, b.rootEntries);
    Le::Put16(s, kTotalSectors16, b.totalSectors16);
    s[kMedia] = b.media;
    Le::Put16(s, kFatSectors16, b.fatSectors16);
    Le::Put16(s, kSectorsPerTrack, b.sectorsPerTrack);
    Le::Put16(s, kHeads, b.heads);
    Le::Put32(s, kHiddenSectors, b.hiddenSectors);
    Le::Put32(s, kTotalSectors32, b.totalSectors32);
    // Bytes 52..63 are never written in the FAT32 form, so they keep whatever the sector held
    // before.
    if (b.form == BootSectorForm::Fat32) {
        Le::Put32(s, kFatSectors32, b.fatSectors32);
        Le::Put16(s, kExtendedFlags, b.extendedFlags);
        Le::Put16(s, kVersion, b.version);
        Le::Put32(s, kRootCluster, b.rootCluster);
        Le::Put16(s, kFsInfoSector, b.fsInfoSector);
        Le::Put16(s, kBackupBootSector, b.backupBootSector);
    }
    const size_t ext = ExtendedBlock(b.form);
    s[ext + kExtDriveNumber] = b.driveNumber;
    s[ext + kExtReserved] = b.reserved;
    s[ext + kExtBootSignature] = b.bootSignature;
    PutBytes(s, ext + kExtVolumeSerial, b.volumeSerial);
    PutBytes(s, ext + kExtVolumeLabel, b.volumeLabel);
    PutBytes(s, ext + kExtFileSystemType, b.fileSystemType);
}

// The decoder cannot see the form directly, so it infers it from the FAT size field. Encoding a
// FAT32 struct with a nonzero fatSectors16 would therefore read back as the FAT16 form.
BootSector DecodeBootSector(ConstSectorSpan s) {
    BootSector b;
    b.jump = GetBytes<3>(s, kJump);
    b.oemName = GetBytes<8>(s, kOemName);
    b.bytesPerSector = Le::Get16(s, kBytesPerSector);
    b.sectorsPerCluster = s[kSectorsPerCluster];
    b.reservedSectors = Le::Get16(s, kReservedSectors);
    b.fatCount = s[kFatCount];
    b.rootEntries = Le::Get16(s, kRootEntries);
    b.totalSectors16 = Le::Get16(s, kTotalSectors16);
    b.media = s[kMedia];
    b.fatSectors16 = Le::Get16(s, kFatSectors16);
    b.sectorsPerTrack = Le::Get16(s, kSectorsPerTrack);
    b.heads = Le::Get16(s, kHeads);
    b.hiddenSectors = Le::Get32(s, kHiddenSectors);
    b.totalSectors32 = Le::Get32(s, kTotalSectors32);
    b.form = b.fatSectors16 == 0 ? BootSectorForm::Fat32 : BootSectorForm::Fat16;
    if (b.form == BootSectorForm::Fat32) {
        b.fatSectors32 = Le::Get32(s, kFatSectors32);
        b.extendedFlags = Le::Get16(s, kExtendedFlags);
        b.version = Le::Get16(s, kVersion);
        b.rootCluster = Le::Get32(s, kRootCluster);
        b.fsInfoSector = Le::Get16(s, kFsInfoSector);
        b.backupBootSector = Le::Get16(s, kBackupBootSector);
    }
    const size_t ext = ExtendedBlock(b.form);
    b.driveNumber = s[ext + kExtDriveNumber];
    b.reserved = s[ext + kExtReserved];
    b.bootSignature = s[ext + kExtBootSignature];
    b.volumeSerial = GetBytes<4>(s, ext + kExtVolumeSerial);
    b.volumeLabel = GetBytes<11>(s, ext + kExtVolumeLabel);
    b.fileSystemType = GetBytes<8>(s, ext + kExtFileSystemType);
    return b;
}

// Only bytes 0..3, 484..495 and 510..511 are written, so the rest of the sector keeps what the
// caller put there.
void EncodeFsInfo(const FsInfo& info, SectorSpan s) {
    Le::Put32(s, kFsInfoLeadSignature, kLeadSignature);
    Le::Put32(s, kFsInfoStructSignature, kStructSignature);
    Le::Put32(s, kFsInfoFreeClusters, info.freeClusters);
    Le::Put32(s, kFsInfoNextFree, info.nextFreeCluster);
    PutBootSignature(s);
}

// All three signatures must match, but the two counts are returned without any range check.
std::optional<FsInfo> DecodeFsInfo(ConstSectorSpan s) {
    if (Le::Get32(s, kFsInfoLeadSignature) != kLeadSignature ||
        Le::Get32(s, kFsInfoStructSignature) != kStructSignature || !HasBootSignature(s)) {
        return std::nullopt;
    }
    return FsInfo{Le::Get32(s, kFsInfoFreeClusters), Le::Get32(s, kFsInfoNextFree)};
}

// The entry mask serves both as the end-of-chain value and as the all-bits-set part of entry 0.
FatHead FreshFatHead(FatType type, uint8_t media) {
    const uint32_t endOfChain = EntryMask(type);
    FatHead head;
    head.type = type;
    // The media byte replaces the low 8 bits. For example, with media 0xF8 this gives 0x0FF8 for
    // FAT12, 0xFFF8 for FAT16 and 0x0FFFFFF8 for FAT32.
    head.entry0 = (endOfChain & ~uint32_t{0xFF}) | media;
    head.entry1 = endOfChain;
    head.entry2 = type == FatType::Fat32 ? endOfChain : 0;
    return head;
}

// Only the head is written: 3 bytes for FAT12, 4 for FAT16 or 12 for FAT32. The rest of the sector
// is left as it is.
void EncodeFatHead(const FatHead& head, SectorSpan s) {
    switch (head.type) {
        case FatType::Fat12: {
            // Entries 0 and 1 share three bytes: 0's low 8 bits, 0's high 4 bits under 1's low
            // 4 bits, 1's high 8 bits.
            const uint32_t packed = (head.entry0 & 0x0FFF) | (head.entry1 & 0x0FFF) << 12;
            // Traced: entry0 0xFF8 and entry1 0xFFF give packed = 0xFFFFF8, which is stored as the
            // bytes F8 FF FF.
            PutBytes(s, 0,
                     std::array<uint8_t, 3>{static_cast<uint8_t>(packed),
                                            static_cast<uint8_t>(packed >> 8),
                                            static_cast<uint8_t>(packed >> 16)});
            break;
        }
        case FatType::Fat16:
            // The cast keeps only the low 16 bits of each entry.
            Le::Put16(s, 0, static_cast<uint16_t>(head.entry0));
            Le::Put16(s, 2, static_cast<uint16_t>(head.entry1));
            break;
        case FatType::Fat32:
            // All 32 bits are stored, including the four reserved top bits from the struct.
            Le::Put32(s, 0, head.entry0);
            Le::Put32(s, 4, head.entry1);
            Le::Put32(s, 8, head.entry2);
            break;
    }
}

// entry2 stays 0 unless the type is FAT32.
FatHead DecodeFatHead(FatType type, ConstSectorSpan s) {
    FatHead head;
    head.type = type;
    switch (type) {
        case FatType::Fat12: {
            // Only three bytes go into `packed`, so packed >> 12 on the next lines yields entry
            // 1's 12 bits with nothing above them.
            const uint32_t packed = s[0] | s[1] << 8 | s[2] << 16;
            head.entry0 = packed & 0x0FFF;
            head.entry1 = packed >> 12;
            break;
        }
        case FatType::Fat16:
            head.entry0 = Le::Get16(s, 0);
            head.entry1 = Le::Get16(s, 2);
            break;
        case FatType::Fat32:
            head.entry0 = Le::Get32(s, 0);
            head.entry1 = Le::Get32(s, 4);
            head.entry2 = Le::Get32(s, 8);
            break;
    }
    return head;
}

}  // namespace quorvan::partition::fat
