// SPDX-License-Identifier: GPL-3.0-or-later
// Volume locking inside the bracket: which systems and file systems take the volume lock, and
// that the bracket gives it back.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "device/Library.h"
#include "device/VolumeLock.h"
#include "library/Operations.h"

namespace quorvan::test {
namespace {

class VolumeLockTest : public DeviceFixture {
protected:
    // Whether another program could lock the volume right now.
    bool OthersCanLock(char letter) {
        auto volume = platform::CurrentSystem().GetVolumes().Open(letter);
        if (!volume || !volume->LockVolume()) {
            return false;
        }
        volume->UnlockVolume();
        return true;
    }
};

TEST_F(VolumeLockTest, LockTakenOnNtfsAndOnVersion6Only) {
    struct LockCase {
        platform::OsVersion os;
        std::optional<std::string> fileSystem;
        bool locked;
    };
    const LockCase cases[] = {
        {{5, 1}, std::nullopt, false},  // FAT on 5.1: opened, not locked
        {{6, 1}, std::nullopt, true},   // every volume on 6.x
        {{5, 1}, "NTFS", true},         // NTFS on every system
        {{10, 0}, "NTFS", true},       {{10, 0}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.os.major) + "." + std::to_string(c.os.minor) + " " +
                     c.fileSystem.value_or("FAT"));
        FreshMachine();
        Machine().SetOsVersion(c.os);
        std::string error;
        sim::KeyOptions options;
        const int index = Machine().AddKey(options, &error);
        ASSERT_GE(index, 0) << error;
        Machine().SetFileSystemOverride(index, c.fileSystem);
        const char letter = Machine().LettersOf(index).front();
        EXPECT_EQ(device::DoCheckNTFS(letter), c.fileSystem ? 1 : 0);
        {
            device::ScopedSMIDisk disk(letter);
            ASSERT_TRUE(disk.IsOpen());
            EXPECT_EQ(disk.LockResult(), 1);
            ASSERT_TRUE(disk.Info().hDisk);
            EXPECT_EQ(OthersCanLock(letter), !c.locked);
        }
        EXPECT_TRUE(OthersCanLock(letter));
    }
}

TEST_F(VolumeLockTest, LockRefusedByAnotherHolderIsIgnored) {
    Machine().SetOsVersion({6, 1});
    const char letter = AddKey("3257EN");
    auto other = platform::CurrentSystem().GetVolumes().Open(letter);
    ASSERT_TRUE(other && other->LockVolume());
    device::ScopedSMIDisk disk(letter);
    ASSERT_TRUE(disk.IsOpen());
    EXPECT_EQ(disk.LockResult(), 1);
    EXPECT_EQ(device::Library().ChipType, 23);
}

// Reading goes on beside another holder of the volume (above); changing never does, on any
// system: the operations that switch or rewrite what a unit shows take the lock themselves and
// send nothing that changes the key when it is refused.
TEST_F(VolumeLockTest, ChangesAreRefusedWhileAnotherProgramHoldsTheVolume) {
    const std::vector<uint8_t> sector(512, 0x5A);
    const PasswordDigest password{1, 2, 3};
    struct Operation {
        const char* name;
        std::function<int32_t(char)> run;
        int32_t refused;
        bool doneWhenFree;  // the key's password is not known to the login and the change
    };
    const Operation operations[] = {
        {"login", [&](char l) { return SecurityAreaLogin(password, l); }, 0, false},
        {"password set", [&](char l) { return SetSecurityPassword(password, "h", l); }, 0, true},
        {"password change",
         [&](char l) { return ChangeSecurityPassword(password, password, "h", l); }, 0, false},
        {"hidden write", [&](char l) { return WriteHiddenSectors(l, 0, 1, sector); }, 0, true},
        {"partition",
         [&](char l) {
             return SetDiskCurrentMode(100 * 2048, 0, 0, 8 * 2048, 0, l, platform::kNoWindow);
         },
         kSetModeCannotOpen, true},
    };
    for (const platform::OsVersion os : {platform::OsVersion{5, 1}, platform::OsVersion{6, 1}}) {
        for (const Operation& operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + " on " + std::to_string(os.major));
            FreshMachine();
            Machine().SetOsVersion(os);
            sim::KeyOptions options;
            options.sizeMb = 256;
            options.layout = sim::LayoutRequest{3, 0, 100, 100, 8};
            const char letter = AddKey(options);
            auto other = platform::CurrentSystem().GetVolumes().Open(letter);
            ASSERT_TRUE(other && other->LockVolume());
            Machine().ClearTrace();

            EXPECT_EQ(operation.run(letter), operation.refused);
            for (const auto& command : VendorCommands()) {
                EXPECT_NE(command.direction, platform::DataDirection::Out);
                EXPECT_NE(command.cdb[0], 0xF1);
            }
            // Let go, the same operation goes through.
            other.reset();
            if (operation.doneWhenFree) {
                EXPECT_NE(operation.run(letter), operation.refused);
            }
        }
    }
}

TEST_F(VolumeLockTest, VersionChecks) {
    const std::pair<platform::OsVersion, std::array<int32_t, 3>> cases[] = {
        {{4, 10}, {0, 1, 0}}, {{4, 90}, {0, 1, 1}}, {{5, 1}, {0, 0, 0}},
        {{6, 2}, {1, 0, 0}},  {{10, 0}, {0, 0, 0}},
    };
    for (const auto& [os, expected] : cases) {
        Machine().SetOsVersion(os);
        EXPECT_EQ(device::CheckRealWinVistaOS(), expected[0]) << os.major << "." << os.minor;
        EXPECT_EQ(device::CheckWin4xOS(), expected[1]) << os.major << "." << os.minor;
        EXPECT_EQ(device::CheckWinMEOS(), expected[2]) << os.major << "." << os.minor;
    }
}

}  // namespace
}  // namespace quorvan::test
