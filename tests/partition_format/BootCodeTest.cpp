// SPDX-License-Identifier: GPL-3.0-or-later
// The boot loaders: their fixed first bytes and texts, and that the bytes in the library are
// what their sources in partition/boot/ assemble to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "ImageSectors.h"
#include "partition/BootCode.h"

namespace quorvan::partition {
namespace {

// Compares the prefix with the array's first bytes only, so the rest of the array may hold
// anything; std::equal reads one array byte per prefix byte, so the prefix must not be longer than
// N.
template <size_t N>
bool StartsWith(const std::array<uint8_t, N>& code, std::initializer_list<uint8_t> prefix) {
    return std::equal(prefix.begin(), prefix.end(), code.begin());
}

// Searches for the text anywhere in the array, comparing each character as an unsigned byte so
// that characters above 0x7F such as \xAE or \xFF match the stored bytes; text holding a zero byte
// has to arrive as a string_view with an explicit length, because a plain literal would end at
// that zero.
template <size_t N>
bool Contains(const std::array<uint8_t, N>& code, std::string_view text) {
    return std::search(code.begin(), code.end(), text.begin(), text.end(), [](uint8_t a, char b) {
               return a == static_cast<uint8_t>(b);
           }) != code.end();
}

// Each of the five arrays must open with its own fixed byte sequence, which catches an array
// swapped with another or shifted by even one byte.
TEST(BootCode, BeginsWithTheLoadersFirstBytes) {
    EXPECT_TRUE(StartsWith(
        kMbrCodeFat16, {0x33, 0xC0, 0x8E, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFC}));
    EXPECT_TRUE(StartsWith(
        kBootCodeFat16, {0x33, 0xC9, 0x8E, 0xD1, 0xBC, 0xFC, 0x7B, 0x16, 0x07, 0xBD, 0x78, 0x00}));
    EXPECT_TRUE(StartsWith(kMbrCodeFat32, {0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0x50,
                                           0x07, 0x50, 0x1F, 0xFC, 0xBE, 0x1B, 0x7C}));
    EXPECT_TRUE(StartsWith(kBootCodeFat32, {0xFA, 0x33, 0xC9, 0x8E, 0xD1, 0xBC, 0xF8, 0x7B, 0x8E,
                                            0xC1, 0xBD, 0x78, 0x00}));
    EXPECT_TRUE(StartsWith(kBootContinuationFat32,
                           {0xFA, 0x66, 0x0F, 0xB6, 0x46, 0x10, 0x66, 0x8B, 0x4E, 0x24}));
}

TEST(BootCode, CarriesItsTexts) {
    // Bit 7 set in the last character ends the master boot record's texts.
    EXPECT_TRUE(Contains(kMbrCodeFat16, "\r\nNo active partition..\xAE"));
    EXPECT_TRUE(Contains(kMbrCodeFat16, "\r\nPartition not found..\xAE"));
    // The two names are stored as packed 11-byte 8.3 names, eight name characters padded with
    // spaces and then three extension characters, with nothing between them.
    EXPECT_TRUE(Contains(kBootCodeFat16, "IO      SYSMSDOS   SYS"));
    EXPECT_TRUE(Contains(kBootCodeFat16, std::string_view("\r\nInvalid system disk\xFF")));
    EXPECT_TRUE(Contains(kBootCodeFat16, std::string_view("\r\nDisk I/O error\xFF")));
    EXPECT_TRUE(Contains(kBootCodeFat16, "\r\nReplace the disk, and then press any key"));
    // Big5, zero-terminated.
    EXPECT_TRUE(Contains(kMbrCodeFat32, std::string_view("\xBF\xF2\xA5\xA2\xA7\x40\xB7\x7E\xA8"
                                                         "\x74\xB2\xCE\x00",
                                                         13)));
    EXPECT_TRUE(Contains(kMbrCodeFat32, "\xA4\xC0\xB3\xCE\xB0\xCF\xAA\xED"));  // 分割區表
    EXPECT_TRUE(Contains(kMbrCodeFat32, "\xB8\xFC\xA4\x4A\xA7\x40\xB7\x7E"));  // 載入作業
    EXPECT_TRUE(Contains(kBootCodeFat32, "IO      SYSMSDOS   SYSWINBOOT SYS"));
    EXPECT_TRUE(Contains(kBootCodeFat32, std::string_view("\r\nInvalid system disk\xFF")));
    EXPECT_TRUE(Contains(kBootCodeFat32, "\r\nReplace the disk, and then press any key"));
}

// Reassembles each loader from its source and compares the bytes with the arrays compiled into the
// library.
TEST(BootCode, IsWhatItsSourcesAssembleTo) {
    const std::filesystem::path boot =
        std::filesystem::path(QUORVAN_SOURCE_DIR) / "src/partition/boot";
    // `command -v` exits non-zero when either program is missing, and then the comparison cannot
    // run.
    if (testing::RunTool("command -v as && command -v objcopy").status != 0) {
        GTEST_SKIP() << "GNU as is not installed";
    }
    // Calls build.sh with the source path, a byte offset and a byte length, so that only that
    // slice of the assembled output is printed.
    const auto assembled = [&](const char* source, int offset, int length) {
        return testing::RunTool((boot / "build.sh").string() + " " + (boot / source).string() +
                                " " + std::to_string(offset) + " " + std::to_string(length));
    };
    // Renders the array in the same form that build.sh prints once whitespace is removed: each
    // byte as lower-case "0x%02x," with no separator.
    const auto listed = [](const auto& code) {
        std::string text;
        for (size_t i = 0; i < code.size(); ++i) {
            // Eight characters hold the widest entry, "0xff," with its terminator, with room to
            // spare.
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x,", code[i]);
            text += hex;
        }
        return text;
    };
    // Removing every whitespace character makes line breaks and indentation in the tool's output
    // irrelevant to the comparison.
    const auto compact = [](std::string text) {
        text.erase(std::remove_if(text.begin(), text.end(), ::isspace), text.end());
        return text;
    };
    EXPECT_EQ(compact(assembled("mbr_fat16.S", 0, 204).output), listed(kMbrCodeFat16));
    // 62 + 448 = 510, so the slice runs from the end of the parameter block up to the boot
    // signature at 510.
    EXPECT_EQ(compact(assembled("boot_fat16.S", 62, 448).output), listed(kBootCodeFat16));
    EXPECT_EQ(compact(assembled("mbr_fat32.S", 0, 437).output), listed(kMbrCodeFat32));
    // 90 + 420 = 510 again: the FAT32 parameter block is longer, so the code starts later and
    // stops at the same signature.
    EXPECT_EQ(compact(assembled("boot_fat32.S", 90, 420).output), listed(kBootCodeFat32));
    // The same source assembles to a second sector as well; offset 512 takes 390 bytes from it.
    EXPECT_EQ(compact(assembled("boot_fat32.S", 512, 390).output), listed(kBootContinuationFat32));
}

}  // namespace
}  // namespace quorvan::partition
