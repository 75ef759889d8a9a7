// Volume locking inside the bracket: which systems and file systems take the volume lock, and
// that the bracket gives it back.
#include <optional>
#include <string>

#include "DeviceFixture.h"
#include "device/Library.h"
#include "device/VolumeLock.h"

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

TEST_F(VolumeLockTest, Windows4xFamilyIsRefusedClearly) {
    Machine().SetDebugSwitch(1);
    const char letter = AddKey("3257EN");
    Machine().SetOsVersion({4, 10});
    Machine().ClearTrace();
    device::DiskInfo dinfo;
    EXPECT_EQ(device::OpenSpecificSMIDisk(dinfo, letter, "", ""), 0);
    EXPECT_NE(Machine().DebugOutputText().find("Windows 4.x"), std::string::npos);
    EXPECT_TRUE(Machine().Trace().empty());
}

}  // namespace
}  // namespace quorvan::test
