// The size parser of the command line: every accepted spelling gives the same MiB, and each kind
// of bad input is refused with a message that says what is wrong.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cli/Sizes.h"

namespace quorvan::cli {
namespace {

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
