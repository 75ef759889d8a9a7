// SPDX-License-Identifier: GPL-3.0-or-later
// Short answers through SG_IO: the sg driver tells with `resid` how many bytes of a request did
// not move. An operation whose command moved fewer bytes than it asked for fails; it never takes
// the stale rest of its buffer (a read) or a block the key took only in part (a write) as whole.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SimKeyBridge.h"
#include "areas/HiddenSectors.h"
#include "device/Transport.h"
#include "library/Operations.h"

namespace quorvan::platform::linux_backend::testing {
namespace {

class ShortAnswerTest : public SimKeyBridge {
protected:
    // The first `times` commands with operation code `op` come back `resid` bytes short; what a
    // short read did not fill keeps what the caller's buffer held.
    void Shorten(uint8_t op, int resid, int times = 1) {
        shortened = 0;
        kernel->sgAnswer = [this, op, resid, times](sg_io_hdr& header) {
            if (shortened >= times || header.cmdp[0] != op || header.dxfer_len == 0) {
                Forward(header);
                return;
            }
            ++shortened;
            auto* data = static_cast<uint8_t*>(header.dxferp);
            const std::vector<uint8_t> before(data, data + header.dxfer_len);
            Forward(header);
            const auto moved = header.dxfer_len - static_cast<unsigned>(resid);
            if (header.dxfer_direction == SG_DXFER_FROM_DEV) {
                std::copy(before.begin() + moved, before.end(), data + moved);
            }
            header.resid = resid;
        };
    }
    int shortened = 0;
};

TEST_F(ShortAnswerTest, AnOperationWhoseCommandCameBackShortFails) {
    struct Case {
        const char* name;
        uint8_t op;
        int resid;
        std::function<int32_t(const std::string& image)> run;
    };
    const std::vector<Case> cases = {
        {"layout read", 0xF0, 4,
         [](const std::string&) {
             uint32_t total = 0, publicArea = 0, security = 0, cdrom = 0, hidden = 0;
             uint8_t writeProtect = 0;
             return GetPartitionInfo(&total, &publicArea, &security, &cdrom, &hidden, &writeProtect,
                                     'E');
         }},
        {"hidden write", areas::kOpWriteHidden, 512,
         [](const std::string&) {
             const std::vector<uint8_t> data(2 * 512, 0x5A);
             return WriteHiddenSectors('E', 3, 2, data);
         }},
        {"image load", device::kOpWrite10, 2048,
         [](const std::string& image) { return LoadIsoImage(image, 1, 'E', -1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeKey(false);
        Shorten(c.op, c.resid);
        EXPECT_EQ(c.run(image.string()), 0);
        EXPECT_EQ(shortened, 1);
        TearDown();
    }
}

TEST_F(ShortAnswerTest, AShortHiddenReadIsReadAgainOrFails) {
    // The caller's buffer starts with bytes the key does not hold, so that a short answer taken as
    // whole shows as stale bytes at its end.
    for (const int resid : {1, 512}) {
        SCOPED_TRACE(resid);
        MakeKey(false);
        const auto sgReads = [this] {
            return std::count_if(
                kernel->sgCalls.begin(), kernel->sgCalls.end(), [](const SgIoCall& call) {
                    return !call.cdb.empty() && call.cdb[0] == areas::kOpReadHidden;
                });
        };
        std::vector<uint8_t> buffer(2 * 512, 0xEE);
        Shorten(areas::kOpReadHidden, resid);
        EXPECT_EQ(ReadHiddenSectors('E', 0, 2, buffer), 1);
        EXPECT_EQ(sgReads(), 2);  // the short answer, then the same command again
        EXPECT_EQ(buffer, machine->ReadHidden(0, 0, 2));

        // A key that answers short every time: the read fails.
        Shorten(areas::kOpReadHidden, resid, 1000);
        EXPECT_EQ(ReadHiddenSectors('E', 0, 2, buffer), 0);
        TearDown();
    }
}

}  // namespace
}  // namespace quorvan::platform::linux_backend::testing
