// SPDX-License-Identifier: GPL-3.0-or-later
// The library's changing operations on a key that is in use, through the Linux backend: the fake
// kernel's sg nodes of key A (sr0 and sdb) reach a simulated key, so identification and every
// command run as on a real key, while the fake tree says what holds the key's units.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeKernel.h"
#include "SimKeyBridge.h"
#include "device/Library.h"
#include "library/Operations.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/sim/SimMachine.h"
#include "security/PasswordDigest.h"
#include "security/PasswordRecord.h"

namespace quorvan::platform::linux_backend::testing {
namespace {

constexpr const char* kRootMount = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n";

// How a unit of key A is in use, as the fake tree shows it.
struct InUse {
    const char* what;
    std::function<void(FakeTree&)> apply;
    const char* named;  // what the refusal names
};

const std::vector<InUse>& InUseCases() {
    static const std::vector<InUse> cases{
        {"public volume mounted here",
         [](FakeTree& t) {
             t.WriteFile("proc/self/mountinfo",
                         std::string(kRootMount) +
                             "91 22 8:17 / /media/alice/KEY rw shared:40 - vfat /dev/sdb1 rw\n");
         },
         "/media/alice/KEY"},
        {"CD-ROM unit mounted here",
         [](FakeTree& t) {
             t.WriteFile("proc/self/mountinfo",
                         std::string(kRootMount) +
                             "92 22 11:0 / /media/alice/CD ro shared:41 - iso9660 /dev/sr0 ro\n");
         },
         "/media/alice/CD"},
        {"mounted in another mount namespace",
         [](FakeTree& t) {
             t.WriteFile("proc/4242/mountinfo",
                         "500 499 8:17 / /run/box/key rw - vfat /dev/sdb1 rw\n");
         },
         "/run/box/key"},
        {"held by a device-mapper target",
         [](FakeTree& t) { t.WriteFile("sys/class/block/sdb1/holders/dm-0", ""); }, "/dev/dm-0"},
        {"used as swap",
         [](FakeTree& t) {
             t.WriteFile("proc/swaps",
                         "Filename\tType\tSize\tUsed\tPriority\n"
                         "/dev/sdb1                               partition\t65532\t0\t-2\n");
         },
         "swap"},
    };
    return cases;
}

class KeyInUseTest : public SimKeyBridge {
protected:
    // Everything the key could be changed in: its blocks, login state, hidden and CD-ROM bytes.
    std::vector<std::vector<uint8_t>> KeyState() const {
        std::vector<std::vector<uint8_t>> state;
        for (auto block : {sim::Block::Cid, sim::Block::Wpro, sim::Block::Par, sim::Block::Sfr}) {
            state.push_back(machine->ReadBlock(0, block));
        }
        state.push_back({static_cast<uint8_t>(machine->LoggedIn(0))});
        state.push_back(machine->ReadHidden(0, 0, 8));
        state.push_back(machine->ReadFlash(0, 0, 128));
        return state;
    }

    // The commands that reached the key and could change what it shows: data out, the vendor
    // write opcode F1, and the data-in switch F0 2B that closes the area on 9..15 keys.
    std::vector<std::string> ChangingCommands() const {
        std::vector<std::string> found;
        for (const auto& call : kernel->sgCalls) {
            const bool out = call.header.dxfer_direction == SG_DXFER_TO_DEV;
            const bool vendorWrite = !call.cdb.empty() && call.cdb[0] == 0xF1;
            const bool closing = call.cdb.size() > 1 && call.cdb[0] == 0xF0 && call.cdb[1] == 0x2B;
            if (out || vendorWrite || closing) {
                char text[8];
                std::snprintf(text, sizeof text, "%02X %02X", call.cdb[0], call.cdb[1]);
                found.emplace_back(text);
            }
        }
        return found;
    }
};

TEST_F(KeyInUseTest, ChangesAreRefusedAndNothingChangingIsSent) {
    struct Operation {
        const char* name;
        bool loggedIn;                 // the key's state before
        std::function<int32_t()> run;  // through letter E (sdb)
        int32_t refused;               // the result that reads as "not done"
    };
    const std::vector<uint8_t> sector(512, 0x5A);
    const Operation operations[] = {
        {"login", false, [&] { return SecurityAreaLogin(password, 'E'); }, 0},
        {"logout", true, [&] { return SecurityAreaLogin(security::LogoutValue(), 'E'); }, 1},
        {"partition", false,
         [&] { return SetDiskCurrentMode(200 * 2048, 0, 0, 16 * 2048, 0, 'E', kNoWindow); },
         kSetModeCannotOpen},
        {"iso", false, [&] { return LoadIsoImage(image.string(), 1, 'E', kNoWindow); }, 0},
        {"hidden write", false, [&] { return WriteHiddenSectors('E', 0, 1, sector); }, 0},
        {"password set", false,
         [&] { return SetSecurityPassword(security::MakePasswordDigest("new"), "h", 'E'); }, 0},
        {"password change", false,
         [&] {
             return ChangeSecurityPassword(password, security::MakePasswordDigest("new"), "h", 'E');
         },
         0},
    };
    for (const InUse& inUse : InUseCases()) {
        for (const Operation& operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + ", " + inUse.what);
            MakeKey(operation.loggedIn);
            inUse.apply(*tree);
            const auto before = KeyState();

            EXPECT_EQ(operation.run(), operation.refused);
            EXPECT_EQ(ChangingCommands(), std::vector<std::string>{});
            EXPECT_TRUE(KeyState() == before);
            EXPECT_NE(system->TakeNotice().value_or("").find(inUse.named), std::string::npos);
        }
    }
}

TEST_F(KeyInUseTest, AFreeKeyIsChanged) {
    // The same bridge with nothing using the key: the refusals above come from the use alone.
    MakeKey(false);
    const std::vector<uint8_t> sector(512, 0x5A);
    EXPECT_EQ(WriteHiddenSectors('E', 3, 1, sector), 1);
    EXPECT_EQ(machine->ReadHidden(0, 3, 1), sector);
    EXPECT_EQ(SetSecurityPassword(security::MakePasswordDigest("new"), "h", 'E'), 1);
    EXPECT_FALSE(ChangingCommands().empty());
    EXPECT_EQ(system->TakeNotice(), std::nullopt);
}

}  // namespace
}  // namespace quorvan::platform::linux_backend::testing
