// SPDX-License-Identifier: GPL-3.0-or-later
// The size parser of the command line: every accepted spelling gives the same MiB, and each kind
// of bad input is refused with a message that says what is wrong.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cli/Sizes.h"

namespace quorvan::cli {
namespace {

// The sector unit counts 512-byte sectors, 2048 to a MiB: 204800s is 204800 / 2048 = 100 MiB, and
// 4294965248s is 4294967296 − 2048 sectors, so 2097151 MiB. Units match in any case, and leading
// zeros stay decimal.
TEST(ParseSizeMiB, AcceptsMiBGiBAndSectors) {
    const struct {
        const char* text;
        uint32_t mib;
    } cases[] = {
        {"300", 300},
        {"300M", 300},
        {"300MB", 300},
        {"300MiB", 300},
        {"300mib", 300},
        {"1G", 1024},
        {"1GiB", 1024},
        {"1gb", 1024},
        {"204800s", 100},
        {"2048S", 1},
        {"0", 0},
        {"0s", 0},
        {"007", 7},
        {"2047G", 2047 * 1024},
        // The largest size a 32-bit sector count reaches in whole MiB.
        {"4294965248s", 2097151},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseSizeMiB(c.text), c.mib);
    }
}

// Each refusal must throw std::invalid_argument whose message names the input in double quotes and
// holds the listed reason. 2049s is refused because 2049 is not a multiple of 2048 sectors. 2048G
// is 2097152 MiB, one more than the largest accepted 2097151. The 23-digit number gets its own
// "too large" reason rather than the "larger than" limit message.
TEST(ParseSizeMiB, RefusesBadInputWithAReason) {
    const struct {
        const char* text;
        const char* reason;  // a part of the message
    } cases[] = {
        {"", "empty"},
        {"-5", "negative"},
        {"-1G", "negative"},
        {"M", "number"},
        {" 5", "number"},
        {"+5", "number"},
        {"1.5G", "whole number"},
        {"12x", "unknown unit \"x\""},
        {"300 M", "unknown unit"},
        {"300MiBs", "unknown unit"},
        {"5k", "unknown unit"},
        {"1T", "unknown unit"},
        {"2049s", "whole number of MiB"},
        {"2048G", "larger than"},
        {"2097152", "larger than"},
        {"4294967296s", "larger than"},
        {"99999999999999999999999", "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseSizeMiB(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            EXPECT_NE(message.find('"' + std::string(c.text) + '"'), std::string::npos) << message;
        }
    }
}

// The limits are inclusive: with 0 to 100, 0 is accepted and 101 refused. The range message also
// covers a number one past UINT64_MAX, which cannot be held in 64 bits at all.
TEST(ParseDecimal, ReadsDecimalOnlyWithinItsRange) {
    // Leading zeros are decimal, not octal.
    EXPECT_EQ(ParseDecimal("010", 0, 100), 10U);
    EXPECT_EQ(ParseDecimal("0", 0, 100), 0U);
    EXPECT_EQ(ParseDecimal("18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
    const struct {
        const char* text;
        const char* reason;
    } refused[] = {
        {"", "empty"},
        {"-1", "without a sign"},
        {"+1", "without a sign"},
        {"0x20", "decimal"},
        {"1e3", "decimal"},
        {" 1", "decimal"},
        {"1 ", "decimal"},
        {"12abc", "decimal"},
        {"1.0", "decimal"},
        {"101", "from 0 to 100"},
        {"18446744073709551616", "from 0 to 100"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        try {
            ParseDecimal(c.text, 0, 100);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
            EXPECT_NE(message.find('"' + std::string(c.text) + '"'), std::string::npos) << message;
        }
    }
    // A value under the lower limit is refused as well.
    EXPECT_THROW(ParseDecimal("4", 5, 8), std::invalid_argument);
}

// The option runs the size parser on its text and stores MiB, so 2G gives 2 × 1024 = 2048. A bad
// unit reaches the caller as CLI::ValidationError, not invalid_argument. The false tells CLI11
// that the string holds no program name.
TEST(AddSizeOption, GivesTheOptionInMiB) {
    CLI::App app;
    std::optional<uint32_t> mib;
    AddSizeOption(app, "--size", mib, "a size");
    app.parse("--size 2G", false);
    EXPECT_EQ(mib, 2048U);
    EXPECT_THROW(app.parse("--size 2Q", false), CLI::ValidationError);
}

}  // namespace
}  // namespace quorvan::cli
