// SPDX-License-Identifier: GPL-3.0-or-later
// The on-disk FAT structures' encoders and decoders: every field survives a round trip and lands
// where the format puts it, and the decoders read what another program (mkfs.fat from dosfstools)
// wrote, field by field.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ImageSectors.h"
#include "partition/FatSectors.h"
#include "partition/FatStructures.h"

namespace quorvan::partition {
namespace {

using testing::RunTool;
using testing::ScratchDir;

// A sector of filler, so that a field written in the wrong place or not at all shows.
Sector Filler(uint8_t value = 0xCC) {
    // Every byte starts as the given value (0xCC by default), so a byte that the code under test
    // wrongly touches or fails to write differs from it.
    Sector s{};
    s.fill(value);
    return s;
}

// Copies at most N characters and zero-fills the rest, so a longer text is cut and a shorter one
// ends in zero bytes; Bytes<11>("TESTVOL    ") fills the array exactly.
template <size_t N>
std::array<uint8_t, N> Bytes(std::string_view text) {
    std::array<uint8_t, N> bytes{};
    std::copy_n(text.begin(), std::min(N, text.size()), bytes.begin());
    return bytes;
}

// In each slot the entry must decode back unchanged, and every byte outside that slot's bytes must
// still hold the filler.
TEST(FatStructures, PartitionEntryRoundTripsInEachSlotAndTouchesNothingElse) {
    const fat::PartitionEntry entry{0x80, 1, 2, 3, 0x0C, 4, 5, 6, 0x11223344, 0x55667788};
    for (size_t index = 0; index < fat::kPartitionEntries; ++index) {
        SCOPED_TRACE(index);
        Sector s = Filler();
        fat::EncodePartitionEntry(entry, s, index);
        EXPECT_EQ(fat::DecodePartitionEntry(s, index), entry);
        // The slot's first byte lies at the table offset plus index × entry size; only bytes in
        // [at, at + entry size) may differ from the filler.
        const size_t at = fat::kPartitionTableOffset + index * fat::kPartitionEntrySize;
        for (size_t i = 0; i < s.size(); ++i) {
            if (i < at || i >= at + fat::kPartitionEntrySize) {
                ASSERT_EQ(s[i], 0xCC) << "byte " << i;
            }
        }
    }
}

TEST(FatStructures, PartitionEntryDecodesAKnownTable) {
    // An entry as DOS writes it: active, CHS 0/1/1 to 1023/254/63, FAT16 (type 06), from LBA 63
    // for 4192902 sectors; the second slot empty.
    Sector s{};
    // The first-LBA bytes 3F 00 00 00 read little-endian as 63, and the count bytes 86 FA 3F 00 as
    // 0x3FFA86 = 4192902.
    const std::array<uint8_t, 16> known = {0x80, 0x01, 0x01, 0x00, 0x06, 0xFE, 0xFF, 0xFF,
                                           0x3F, 0x00, 0x00, 0x00, 0x86, 0xFA, 0x3F, 0x00};
    // 446 is where the first slot begins, so these bytes make up slot 0.
    std::copy(known.begin(), known.end(), s.begin() + 446);
    s[510] = 0x55;
    s[511] = 0xAA;
    // With no index the decoder reads slot 0; slot 1 is all zero and must equal a
    // default-constructed entry.
    const fat::PartitionEntry entry = fat::DecodePartitionEntry(s);
    EXPECT_EQ(entry, (fat::PartitionEntry{0x80, 1, 1, 0, 0x06, 0xFE, 0xFF, 0xFF, 63, 4192902}));
    EXPECT_EQ(fat::DecodePartitionEntry(s, 1), fat::PartitionEntry{});
    EXPECT_TRUE(fat::HasBootSignature(s));
    // Changing a single signature byte is enough for the check to fail.
    s[511] = 0xAB;
    EXPECT_FALSE(fat::HasBootSignature(s));
}

// Fills every field with a value that differs from the filler; the FAT32 form sets only the
// FAT32-specific fields and the other form sets only the root-entry count and 16-bit FAT size, so
// each encoder is checked with the fields its own form uses.
fat::BootSector SampleBootSector(fat::BootSectorForm form) {
    fat::BootSector b;
    b.form = form;
    b.jump = {0xEB, 0x58, 0x90};
    b.oemName = Bytes<8>("TESTOEM!");
    b.bytesPerSector = 512;
    b.sectorsPerCluster = 8;
    b.reservedSectors = 38;
    b.fatCount = 2;
    b.media = 0xF8;
    b.sectorsPerTrack = 63;
    b.heads = 255;
    b.hiddenSectors = 0x01020304;
    b.totalSectors32 = 0x0A0B0C0D;
    if (form == fat::BootSectorForm::Fat32) {
        b.fatSectors32 = 0x00112233;
        b.extendedFlags = 0x0081;
        b.version = 0x0102;
        b.rootCluster = 5;
        b.fsInfoSector = 1;
        b.backupBootSector = 6;
    } else {
        b.rootEntries = 512;
        b.fatSectors16 = 0x1234;
    }
    b.driveNumber = 0x80;
    b.reserved = 0x01;
    b.bootSignature = fat::kExtendedBootSignature;
    b.volumeSerial = {0xDE, 0xAD, 0xBE, 0xEF};
    b.volumeLabel = Bytes<11>("LABEL-ELEVN");
    b.fileSystemType = Bytes<8>("FATxx   ");
    return b;
}

// Each form must decode back to the same structure after encoding.
TEST(FatStructures, BootSectorRoundTripsInBothForms) {
    for (const auto form : {fat::BootSectorForm::Fat16, fat::BootSectorForm::Fat32}) {
        SCOPED_TRACE(static_cast<int>(form));
        const fat::BootSector b = SampleBootSector(form);
        Sector s = Filler();
        fat::EncodeBootSector(b, s);
        EXPECT_EQ(fat::DecodeBootSector(s), b);
        // The boot code and the signature are left to the caller.
        const size_t code = form == fat::BootSectorForm::Fat32 ? fat::kFat32BootCodeOffset
                                                               : fat::kFat16BootCodeOffset;
        EXPECT_EQ(s[code], 0xCC);
        EXPECT_EQ(s[510], 0xCC);
    }
}

TEST(FatStructures, FsInfoAndFatHeadRoundTrip) {
    Sector s = Filler();
    // Encodes a free count of 1234 and a next-free cluster of 7.
    fat::EncodeFsInfo({1234, 7}, s);
    EXPECT_EQ(fat::DecodeFsInfo(s), (fat::FsInfo{1234, 7}));
    // Flipping one bit of the signature at 484 must make the decoder refuse the sector instead of
    // returning counts.
    s[484] ^= 1;  // a broken structure signature
    EXPECT_EQ(fat::DecodeFsInfo(s), std::nullopt);

    // For each FAT type a fresh head must round trip and still give back the media byte it was
    // made with.
    for (const FatType type : {FatType::Fat12, FatType::Fat16, FatType::Fat32}) {
        SCOPED_TRACE(FatTypeName(type));
        const fat::FatHead head = fat::FreshFatHead(type, 0xF0);
        Sector fatSector{};
        fat::EncodeFatHead(head, fatSector);
        EXPECT_EQ(fat::DecodeFatHead(type, fatSector), head);
        EXPECT_EQ(fat::DecodeFatHead(type, fatSector).Media(), 0xF0);
    }
    // FAT12 packs entries 0 and 1 into three bytes.
    Sector fat12{};
    // Entry 0 = 0x123 and entry 1 = 0x456: byte 0 holds entry 0's low eight bits (0x23), byte 1
    // holds entry 0's top nibble 1 in its low half and entry 1's low nibble 6 in its high half
    // (0x61), and byte 2 holds entry 1 >> 4 (0x45).
    fat::EncodeFatHead({FatType::Fat12, 0x123, 0x456, 0}, fat12);
    EXPECT_EQ(fat12[0], 0x23);
    EXPECT_EQ(fat12[1], 0x61);
    EXPECT_EQ(fat12[2], 0x45);
}

// What this formatter writes decodes to the geometry it was made from.
TEST(FatStructures, BuiltSectorsDecodeToTheirGeometry) {
    // These areas give a FAT12 layout, a FAT16 layout cut to 65524 clusters, and a FAT32 layout,
    // as in the geometry cases.
    for (const uint32_t area : {20032u, 4194304u, 8388608u}) {
        SCOPED_TRACE(area);
        const FatGeometry g = *ComputeFatGeometry(area, kToolSectorsPerTrack).geometry;
        const fat::PartitionEntry entry = fat::DecodePartitionEntry(BuildMasterBootRecord(g));
        EXPECT_EQ(entry.status, fat::kActivePartition);
        EXPECT_EQ(entry.type, g.partitionType);
        EXPECT_EQ(entry.firstLba, g.PartitionStart());
        EXPECT_EQ(entry.sectors, g.partitionSectors);
        const fat::BootSector boot = fat::DecodeBootSector(BuildBootSector(g));
        EXPECT_EQ(boot.form == fat::BootSectorForm::Fat32, g.type == FatType::Fat32);
        EXPECT_EQ(boot.TotalSectors(), g.partitionSectors);
        EXPECT_EQ(boot.reservedSectors, g.reservedSectors);
        EXPECT_EQ(boot.sectorsPerCluster, g.sectorsPerCluster);
        EXPECT_EQ(boot.hiddenSectors, g.PartitionStart());
        // The FAT size sits in the 32-bit field for FAT32 and in the 16-bit field otherwise.
        EXPECT_EQ(g.type == FatType::Fat32 ? boot.fatSectors32 : boot.fatSectors16, g.fatSectors);
        const fat::FatHead head = fat::DecodeFatHead(g.type, BuildFirstFatSector(g));
        // The first FAT sector's head has to be the one built from the media byte that the boot
        // sector records.
        EXPECT_EQ(head, fat::FreshFatHead(g.type, boot.media));
    }
    // A fresh FSInfo records the free count as unknown and points the next free-cluster search at
    // cluster 2.
    EXPECT_EQ(fat::DecodeFsInfo(BuildFsInfo()), (fat::FsInfo{fat::kFsInfoUnknown, 2}));
}

// Tries the two sbin paths first and otherwise returns the bare name, which the shell then looks
// up on PATH.
std::string MkfsFat() {
    for (const char* candidate : {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"}) {
        if (std::filesystem::exists(candidate)) {
            return candidate;
        }
    }
    return "mkfs.fat";
}

// Reads count whole sectors from the start of the image; once the file runs out the reads do
// nothing, so any sector past its end stays zero.
std::vector<Sector> ReadSectors(const std::filesystem::path& image, size_t count) {
    std::ifstream in(image, std::ios::binary);
    std::vector<Sector> sectors(count);
    for (Sector& s : sectors) {
        in.read(reinterpret_cast<char*>(s.data()), static_cast<std::streamsize>(s.size()));
    }
    return sectors;
}

// Volumes that mkfs.fat lays down with chosen parameters decode to those parameters.
TEST(FatStructures, DecodesWhatMkfsFatWrites) {
#ifdef _WIN32
    GTEST_SKIP() << "mkfs.fat is a Linux program";
#endif
    ScratchDir dir;
    const auto fat16 = dir.Path() / "fat16.img";
    // -S sets the sector size, -s sectors per cluster, -R reserved sectors, -f the FAT count, -r
    // root entries, -h hidden sectors, -i the serial and -n the label; the final 20000 is in 1 KiB
    // blocks, hence 40000 sectors.
    const auto made16 =
        RunTool(MkfsFat() + " -F 16 -S 512 -s 4 -R 8 -f 2 -r 512 -h 32 -i 12345678" +
                " -n TESTVOL -C " + fat16.string() + " 20000");
    ASSERT_EQ(made16.status, 0) << made16.output;
    // Nine sectors: with 8 reserved sectors, index 8 is the first FAT sector.
    const std::vector<Sector> s16 = ReadSectors(fat16, 9);
    const fat::BootSector b16 = fat::DecodeBootSector(s16[0]);
    EXPECT_EQ(b16.form, fat::BootSectorForm::Fat16);
    EXPECT_EQ(b16.bytesPerSector, 512);
    EXPECT_EQ(b16.sectorsPerCluster, 4);
    EXPECT_EQ(b16.reservedSectors, 8);
    EXPECT_EQ(b16.fatCount, 2);
    EXPECT_EQ(b16.rootEntries, 512);
    EXPECT_EQ(b16.TotalSectors(), 40000u);
    EXPECT_EQ(b16.media, 0xF8);
    EXPECT_EQ(b16.hiddenSectors, 32u);
    EXPECT_EQ(b16.bootSignature, fat::kExtendedBootSignature);
    // The serial given as 12345678 is stored little-endian, lowest byte first.
    EXPECT_EQ(b16.volumeSerial, (std::array<uint8_t, 4>{0x78, 0x56, 0x34, 0x12}));
    // The label is padded with spaces to eleven characters.
    EXPECT_EQ(b16.volumeLabel, Bytes<11>("TESTVOL    "));
    EXPECT_EQ(b16.fileSystemType, Bytes<8>("FAT16   "));
    EXPECT_TRUE(fat::HasBootSignature(s16[0]));
    EXPECT_EQ(fat::DecodeFatHead(FatType::Fat16, s16[8]), fat::FreshFatHead(FatType::Fat16, 0xF8));

    const auto fat32 = dir.Path() / "fat32.img";
    // 70000 KiB gives 140000 sectors; reserved sectors, FAT size and backup position are left to
    // mkfs.fat.
    const auto made32 =
        RunTool(MkfsFat() + " -F 32 -s 1 -i 0A0B0C0D -C " + fat32.string() + " 70000");
    ASSERT_EQ(made32.status, 0) << made32.output;
    // Sector 0 holds the boot sector and sector 1 the FSInfo.
    const std::vector<Sector> s32 = ReadSectors(fat32, 2);
    const fat::BootSector b32 = fat::DecodeBootSector(s32[0]);
    EXPECT_EQ(b32.form, fat::BootSectorForm::Fat32);
    EXPECT_EQ(b32.sectorsPerCluster, 1);
    EXPECT_EQ(b32.TotalSectors(), 140000u);
    EXPECT_EQ(b32.rootCluster, 2u);
    EXPECT_EQ(b32.fsInfoSector, 1);
    EXPECT_EQ(b32.backupBootSector, 6);
    EXPECT_NE(b32.fatSectors32, 0u);
    EXPECT_EQ(b32.volumeSerial, (std::array<uint8_t, 4>{0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_EQ(b32.fileSystemType, Bytes<8>("FAT32   "));
    const std::optional<fat::FsInfo> info = fat::DecodeFsInfo(s32[1]);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->nextFreeCluster, 2u);  // the root directory takes cluster 2
    // Reading one sector past the reserved area makes back() the first sector of the first FAT.
    const std::vector<Sector> fat = ReadSectors(fat32, size_t{b32.reservedSectors} + 1);
    const fat::FatHead head = fat::DecodeFatHead(FatType::Fat32, fat.back());
    EXPECT_EQ(head.Media(), 0xF8);
    EXPECT_EQ(head.entry1, 0x0FFFFFFFu);
}

}  // namespace
}  // namespace quorvan::partition
