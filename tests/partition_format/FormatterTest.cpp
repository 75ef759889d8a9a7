// SPDX-License-Identifier: GPL-3.0-or-later
// The formatter writing into image files: every area size of interest must give a volume that
// fsck.fat accepts and that mtools can store a file in and give it back, through the partition
// table as well as at the partition's offset. Also what is written (only the structures, in
// commands of at most 128 sectors), the sector images, and failing writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "ImageSectors.h"
#include "partition/BootCode.h"
#include "partition/FatSectors.h"
#include "partition/Formatter.h"

namespace quorvan::partition {
namespace {

using testing::FsckFat;
using testing::ImageSectors;
using testing::RunTool;
using testing::ScratchDir;

constexpr uint32_t kSpt = kToolSectorsPerTrack;

// Assembles a little-endian value; the top byte is widened to uint32_t before its shift by 24,
// because shifting the promoted int would overflow for bytes of 0x80 and above.
uint32_t Le32(const std::vector<uint8_t>& b, size_t offset) {
    return b[offset] | b[offset + 1] << 8 | b[offset + 2] << 16 | uint32_t{b[offset + 3]} << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t offset) {
    return static_cast<uint16_t>(b[offset] | b[offset + 1] << 8);
}

// A fixed seed gives the same bytes on every run; seeding with the area size gives each parameter
// its own content.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FormattedArea : public ::testing::TestWithParam<uint32_t> {};

// Formats one area, checks which writes were made, then has the external tools read and write the
// result.
TEST_P(FormattedArea, PassesFsckAndStoresAFileByteForByte) {
    const uint32_t area = GetParam();
    const FatGeometry g = *ComputeFatGeometry(area, kSpt).geometry;
    ScratchDir dir;
    const auto areaImage = dir.Path() / "area.img";
    const auto partImage = dir.Path() / "part.img";
    {
        // Besides the area image, the device is handed a separate partition image sized to the
        // partition's sectors, which fsck.fat and the second mcopy use directly; the enclosing
        // block ends the device's lifetime before any of the image files are read.
        ImageSectors device(areaImage, area, partImage, kSpt, g.partitionSectors);
        // FormatArea returns 1 for a volume written in full and 0 otherwise, as the failure cases
        // further down show.
        ASSERT_EQ(FormatArea(device, 0, area, kSpt), 1);
        // Only the structures: nothing at or beyond the first data cluster (FAT32: behind the
        // root directory's cluster), and no command above 128 sectors.
        for (const testing::WriteCommand& w : device.Writes()) {
            // No write command may reach past the structures, so data clusters are never written.
            EXPECT_LE(w.first + w.count, g.StructureEnd());
            EXPECT_LE(w.count, 128u);
        }
    }

    const auto check = RunTool(FsckFat() + " -n " + partImage.string());
    EXPECT_EQ(check.status, 0) << check.output;
    // Searching for "arning" catches both "Warning" and "warning" in the output.
    EXPECT_EQ(check.output.find("arning"), std::string::npos) << check.output;

    // A file in and out at the offset that the partition table gives; the table's size is the
    // one the boot sector records.
    std::vector<uint8_t> mbr(512);
    std::ifstream(areaImage, std::ios::binary).read(reinterpret_cast<char*>(mbr.data()), 512);
    std::vector<uint8_t> boot(512);
    std::ifstream bootIn(areaImage, std::ios::binary);
    // Offset 454 is the first slot's starting LBA (446 + 8), so the boot sector is read from where
    // the table says the partition begins.
    bootIn.seekg(uint64_t{Le32(mbr, 454)} * 512);
    bootIn.read(reinterpret_cast<char*>(boot.data()), 512);
    // Offset 458 is the slot's sector count; it must match the boot sector's 16-bit count at 19,
    // or the 32-bit count at 32 when the 16-bit one is zero.
    EXPECT_EQ(Le32(mbr, 458), Le16(boot, 19) != 0 ? Le16(boot, 19) : Le32(boot, 32));
    const size_t clusterBytes = size_t{g.sectorsPerCluster} * 512;
    // Capped at 300000 bytes and kept 100 bytes under the data area, so the file fits even the
    // single-cluster area; with a one-sector cluster that leaves 512 - 100 = 412 bytes.
    const size_t fileSize = std::min<size_t>(300000, clusterBytes * g.dataClusters - 100);
    const std::vector<uint8_t> content = RandomBytes(fileSize, area);
    WriteFile(dir.Path() / "in.bin", content);
    // mtools reads "file@@offset" as a volume starting that many bytes into the file: the table's
    // LBA times 512.
    const std::string image =
        areaImage.string() + "@@" + std::to_string(uint64_t{Le32(mbr, 454)} * 512);
    auto copy =
        RunTool("mcopy -i " + image + " " + (dir.Path() / "in.bin").string() + " ::/DATA.BIN");
    ASSERT_EQ(copy.status, 0) << copy.output;
    copy = RunTool("mcopy -i " + image + " ::/DATA.BIN " + (dir.Path() / "out.bin").string());
    ASSERT_EQ(copy.status, 0) << copy.output;
    EXPECT_TRUE(ReadFile(dir.Path() / "out.bin") == content);

    // And the partition image, with the file stored, still passes.
    copy = RunTool("mcopy -i " + partImage.string() + " " + (dir.Path() / "in.bin").string() +
                   " ::/AGAIN.BIN");
    ASSERT_EQ(copy.status, 0) << copy.output;
    const auto recheck = RunTool(FsckFat() + " -n " + partImage.string());
    EXPECT_EQ(recheck.status, 0) << recheck.output;
}

// The geometry edge cases, plus 73, the smallest area that holds one cluster.
INSTANTIATE_TEST_SUITE_P(AreaSizes, FormattedArea,
                         ::testing::Values(73, 20032, 32712, 32713, 40032, 65567, 65568, 4194183,
                                           4194184, 4194304, 4194305, 4194687, 4194688, 4196352,
                                           8388608));

// Checks the exact FAT16 bytes for the area that is cut to 65524 clusters.
TEST(Formatter, WritesTheFat16StructuresAndNothingElse) {
    // The largest FAT16 area: boot track 32 + boot sector 1 + 2 x 256 FAT + 32 root sectors.
    ScratchDir dir;
    ImageSectors device(dir.Path() / "area.img", 4194304);
    ASSERT_EQ(FormatArea(device, 0, 4194304, kSpt), 1);
    // 32 + 1 + 512 + 32 = 577 sectors: the track, the boot sector, both FATs and the root
    // directory, without the other reserved sectors.
    EXPECT_EQ(device.SectorsWritten(), 32u + 1 + 512 + 32);

    const std::vector<uint8_t> mbr = device.ReadArea(0, 1);
    EXPECT_TRUE(std::equal(kMbrCodeFat16.begin(), kMbrCodeFat16.end(), mbr.begin()));
    // Offset 440 holds the disk signature, here expected as a fixed value.
    EXPECT_EQ(std::vector<uint8_t>(mbr.begin() + 440, mbr.begin() + 444),
              (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[450], 0x06);
    EXPECT_EQ(mbr[451], 16);                           // the head count
    // Byte 452 keeps the sector number in its low six bits and cylinder bits 8 and 9 in its top
    // two: (8192 >> 8) & 3 = 0, so the byte is 32; byte 453 gets 8192 & 0xFF = 0.
    EXPECT_EQ(mbr[452], 32 | ((8192 >> 8) & 3) << 6);  // 4194304 / (32 x 16) = 8192 cyl.
    EXPECT_EQ(mbr[453], 8192 & 0xFF);
    EXPECT_EQ(Le32(mbr, 454), 32u);
    // 552 + 65524 × 64 = 4194088 sectors, less than the 4194272 that the area would leave.
    EXPECT_EQ(Le32(mbr, 458), 552u + 65524 * 64);  // cut to 65524 clusters
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);

    const std::vector<uint8_t> boot = device.ReadArea(32, 1);
    EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "MSDOS5.0");
    // Offset 13 is sectors per cluster, 14 reserved sectors, 22 the FAT size and 28 the hidden
    // sectors, equal to the partition's start at 32.
    EXPECT_EQ(boot[13], 64);
    EXPECT_EQ(Le16(boot, 14), 8);
    // The 16-bit total is zero because 4194088 does not fit in 16 bits; the count goes to offset
    // 32 instead.
    EXPECT_EQ(Le16(boot, 19), 0);
    EXPECT_EQ(Le32(boot, 32), 552u + 65524 * 64);
    EXPECT_EQ(Le16(boot, 22), 256);
    EXPECT_EQ(Le32(boot, 28), 32u);
    EXPECT_EQ(std::vector<uint8_t>(boot.begin() + 39, boot.begin() + 43),
              (std::vector<uint8_t>{0xF2, 0xE4, 0xF8, 0xC2}));
    EXPECT_EQ(std::string(boot.begin() + 43, boot.begin() + 62), "NO NAME    FAT16   ");
    // The first FAT lies 8 reserved sectors after the boot sector; it opens with the media byte
    // and end markers, and entry 2 is still zero.
    const std::vector<uint8_t> fat = device.ReadArea(32 + 8, 1);
    EXPECT_EQ(std::vector<uint8_t>(fat.begin(), fat.begin() + 5),
              (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0xFF, 0x00}));
}

// Sector counts up to 65535 go in the 16-bit field with partition type 0x04; from 65536 they go in
// the 32-bit field with type 0x06.
TEST(Formatter, UsesTheSixteenBitSectorCountBelow65536Sectors) {
    ScratchDir dir;
    for (const auto& [area, count16, count32, type] :
         {std::tuple{65567u, 65535u, 0u, uint8_t{0x04}},
          std::tuple{65568u, 0u, 65536u, uint8_t{0x06}},
          std::tuple{32712u, 32680u, 0u, uint8_t{0x04}}}) {
        ImageSectors device(dir.Path() / "area.img", area);
        ASSERT_EQ(FormatArea(device, 0, area, kSpt), 1);
        const std::vector<uint8_t> boot = device.ReadArea(32, 1);
        EXPECT_EQ(Le16(boot, 19), count16) << area;
        EXPECT_EQ(Le32(boot, 32), count32) << area;
        EXPECT_EQ(device.ReadArea(0, 1)[450], type) << area;
        EXPECT_EQ(std::string(boot.begin() + 54, boot.begin() + 62),
                  area == 32712 ? "FAT12   " : "FAT16   ");
    }
}

TEST(Formatter, WritesTheFat32StructuresWithTheirCopies) {
    ScratchDir dir;
    const uint32_t area = 8388608;  // 4 GiB: FAT 1024, reserved 32
    ImageSectors device(dir.Path() / "area.img", area);
    ASSERT_EQ(FormatArea(device, 0, area, kSpt), 1);
    // The exact count shows that nothing past the root directory's cluster was written.
    EXPECT_EQ(device.SectorsWritten(), 32u + 3 + 30 + 2 * 1024 + 64);
    // The boot record track goes one sector a command.
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(device.Writes()[i].first, i);
        EXPECT_EQ(device.Writes()[i].count, 1u);
    }
    const std::vector<uint8_t> mbr = device.ReadArea(0, 1);
    EXPECT_TRUE(std::equal(kMbrCodeFat32.begin(), kMbrCodeFat32.end(), mbr.begin()));
    EXPECT_EQ(std::vector<uint8_t>(mbr.begin() + 437, mbr.begin() + 444),
              (std::vector<uint8_t>{0x2C, 0x44, 0x63, 0x08, 0x24, 0x09, 0x24}));
    EXPECT_EQ(mbr[450], 0x0C);
    // 8388608 / (32 × 249) = 1052, plus 1 = 1053, and 1053 & 0xFF = 29.
    EXPECT_EQ(mbr[451], (8388608 / (32 * 249) + 1) & 0xFF);
    EXPECT_EQ(mbr[452], 32);
    EXPECT_EQ(mbr[453], 0xF9);
    EXPECT_EQ(Le32(mbr, 458), area - 32);

    // Nine sectors from the partition start, enough to cover the backup copies at 6, 7 and 8.
    const std::vector<uint8_t> head = device.ReadArea(32, 9);
    const auto sector = [&](int i) {
        return std::vector<uint8_t>(head.begin() + i * 512, head.begin() + (i + 1) * 512);
    };
    // The backup boot sector number is 6, so sectors 6 to 8 must repeat sectors 0 to 2.
    EXPECT_EQ(sector(6), sector(0));
    EXPECT_EQ(sector(7), sector(1));
    EXPECT_EQ(sector(8), sector(2));
    const std::vector<uint8_t> boot = sector(0);
    EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "MSWIN5.0");
    EXPECT_EQ(boot[13], 64);
    EXPECT_EQ(Le16(boot, 14), 32);
    EXPECT_EQ(Le16(boot, 26), 255);
    // Offset 36 is the 32-bit FAT size, 44 the root cluster, 48 the FSInfo sector and 50 the
    // backup boot sector.
    EXPECT_EQ(Le32(boot, 36), 1024u);
    EXPECT_EQ(Le32(boot, 44), 2u);
    EXPECT_EQ(Le16(boot, 48), 1);
    EXPECT_EQ(Le16(boot, 50), 6);
    EXPECT_EQ(std::string(boot.begin() + 71, boot.begin() + 90), "NO NAME    FAT32   ");
    const std::vector<uint8_t> fsInfo = sector(1);
    EXPECT_EQ(std::string(fsInfo.begin(), fsInfo.begin() + 4), "RRaA");
    EXPECT_EQ(std::string(fsInfo.begin() + 484, fsInfo.begin() + 488), "rrAa");
    // 0xFFFFFFFF marks the free count as unknown; the next free-cluster search starts at 2.
    EXPECT_EQ(Le32(fsInfo, 488), 0xFFFFFFFFu);
    EXPECT_EQ(Le32(fsInfo, 492), 2u);
    EXPECT_TRUE(std::equal(kBootContinuationFat32.begin(), kBootContinuationFat32.end(),
                           sector(2).begin()));
    // Reserved 32 puts the first FAT at partition start + 32; its first three entries are the
    // media entry, entry 1 and the root directory's end-of-chain mark.
    const std::vector<uint8_t> fat = device.ReadArea(32 + 32, 1);
    EXPECT_EQ(std::vector<uint8_t>(fat.begin(), fat.begin() + 13),
              (std::vector<uint8_t>{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                    0xFF, 0x0F, 0x00}));
}

TEST(Formatter, FormatsAtTheAreasOffsetInsideTheDisk) {
    ScratchDir dir;
    const uint32_t first = 100000;
    ImageSectors device(dir.Path() / "disk.img", first + 65568);
    // The area begins 100000 sectors into the disk, so every write must land at or after that
    // sector.
    ASSERT_EQ(FormatArea(device, first, 65568, kSpt), 1);
    for (const testing::WriteCommand& w : device.Writes()) {
        EXPECT_GE(w.first, first);
    }
    EXPECT_EQ(device.ReadArea(first, 1)[510], 0x55);
    // The partition's boot sector at first + 32 must begin with the jump byte 0xEB.
    EXPECT_EQ(device.ReadArea(first + 32, 1)[0], 0xEB);
}

TEST(Formatter, LeavesAnAreaTooSmallForOneClusterUntouched) {
    ScratchDir dir;
    for (uint32_t area : {0u, 32u, 72u}) {
        // The image gets at least one sector so that area 0 still has a file to open.
        ImageSectors device(dir.Path() / "area.img", std::max(area, 1u));
        EXPECT_EQ(FormatArea(device, 0, area, kSpt), 0) << area;
        EXPECT_TRUE(device.Writes().empty()) << area;
    }
}

TEST(Formatter, WritesTheBootTrackOnceMoreWhenSectorZeroReadsBackDifferent) {
    ScratchDir dir;
    ImageSectors device(dir.Path() / "area.img", 65568);
    // Makes the read-back of sector 0 differ from what was written.
    device.GarbleReads(true);
    // The mismatch costs a second write of the track and no more, and formatting still succeeds.
    EXPECT_EQ(FormatArea(device, 0, 65568, kSpt), 1);
    const auto& w = device.Writes();
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w[0].first, 0u);
    EXPECT_EQ(w[0].count, 32u);
    EXPECT_EQ(w[1].first, 0u);  // the second and last write of the track
    EXPECT_EQ(w[1].count, 32u);
    EXPECT_EQ(w[2].first, 32u);  // then the boot sector
}

TEST(Formatter, RecoversAFailedBootTrackWriteThroughTheReadBack) {
    ScratchDir dir;
    ImageSectors device(dir.Path() / "area.img", 65568);
    // FailWrite numbers writes from 1, so the first track write fails; the read-back sees the
    // difference, the track is written again, and the format succeeds.
    device.FailWrite(1);
    EXPECT_EQ(FormatArea(device, 0, 65568, kSpt), 1);
    EXPECT_EQ(device.ReadArea(0, 1)[510], 0x55);
}

TEST(Formatter, Fat16StopsAtAFailedFatWriteAndGoesOnAfterOtherFailures) {
    ScratchDir dir;
    {
        // Write 1 the track, (read back), 2 the boot sector, 3 the first FAT's first sector.
        ImageSectors device(dir.Path() / "area.img", 65568);
        device.FailWrite(3);
        // A failed FAT write stops formatting at once, so exactly three writes were made.
        EXPECT_EQ(FormatArea(device, 0, 65568, kSpt), 0);
        EXPECT_EQ(device.Writes().size(), 3u);
    }
    {
        // A failed boot sector write is reported, but the FATs and root directory still go.
        ImageSectors device(dir.Path() / "area.img", 65568);
        device.FailWrite(2);
        EXPECT_EQ(FormatArea(device, 0, 65568, kSpt), 0);
        // 32 + 8 + 2 × 128 = 296 is where the root directory starts, so the FATs and the root
        // still went out after the failed boot sector write.
        EXPECT_EQ(device.Writes().back().first, 32u + 8 + 2 * 128);
    }
    {
        ImageSectors device(dir.Path() / "area.img", 65568);
        device.FailWrite(1);
        // With the rewrite failing too, the track cannot be put right, and the result is 0.
        device.FailWrite(2);  // the second write of the track fails as well
        EXPECT_EQ(FormatArea(device, 0, 65568, kSpt), 0);
    }
}

TEST(Formatter, Fat32StopsAtTheFirstFailedWriteExceptTheContinuationSector) {
    // Writes: 1 MBR, 2..32 the zero sectors of the track, 33 boot sector, 34 FSInfo,
    // 35 continuation, 36 the copies, 37 first FAT's first sector, then zeros and the root.
    ScratchDir dir;
    // For each of these writes a failure stops formatting at once, so the number of writes made
    // equals the failing write's number.
    for (size_t failing : {1u, 2u, 32u, 33u, 34u, 36u, 37u, 38u}) {
        ImageSectors device(dir.Path() / "area.img", 8388608);
        device.FailWrite(failing);
        EXPECT_EQ(FormatArea(device, 0, 8388608, kSpt), 0) << failing;
        EXPECT_EQ(device.Writes().size(), failing);
    }
    ImageSectors device(dir.Path() / "area.img", 8388608);
    device.FailWrite(35);
    // A failed continuation write is reported, but formatting goes on.
    EXPECT_EQ(FormatArea(device, 0, 8388608, kSpt), 0);
    // Everything else went out, the continuation's copy at P + 8 included.
    EXPECT_EQ(device.SectorsWritten(), 32u + 3 + 30 + 2 * 1024 + 64);
    // Sector P + 2 stayed zero because its write failed, while its copy at P + 8 starts with the
    // continuation code's first byte 0xFA.
    EXPECT_EQ(device.ReadArea(32 + 2, 1)[0], 0x00);
    EXPECT_EQ(device.ReadArea(32 + 8, 1)[0], 0xFA);
}

}  // namespace
}  // namespace quorvan::partition
