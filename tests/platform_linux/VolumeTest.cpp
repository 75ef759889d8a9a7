// SPDX-License-Identifier: GPL-3.0-or-later
// Locking, dismounting and writing around mounted keys; the file-system name; re-reading a key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "FakeKernel.h"
#include "platform/linux/FileSystems.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/Mounts.h"

namespace quorvan::platform::linux_backend::testing {
namespace {

// The root file system, then key A's public area (sdb1, 8:17) mounted at "/media/al ice/KEY A"
// with the kernel's escapes, and an optional field before the separator.
constexpr const char* kMountedKeyA =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:2 - proc proc rw\n"
    "91 22 8:17 / /media/al\\040ice/KEY\\040A rw,nosuid shared:40 master:3 - vfat /dev/sdb1 "
    "rw,uid=1000\n";

// The parser keeps the three mount lines and drops the "garbage line" and the empty line. The
// optional "master:3" field before the separator does not shift the later fields: the file system
// is still vfat and the source is still /dev/sdb1. The \040 escapes in the mount point become
// spaces.
TEST(MountInfo, ParsesFieldsAndUndoesEscapes) {
    auto entries = ParseMountInfo(std::string(kMountedKeyA) + "garbage line\n\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].device, (DeviceNumbers{8, 17}));
    EXPECT_EQ(entries[2].mountPoint, "/media/al ice/KEY A");
    EXPECT_EQ(entries[2].fileSystem, "vfat");
    EXPECT_EQ(entries[2].source, "/dev/sdb1");
    EXPECT_EQ(entries[1].device, (DeviceNumbers{0, 21}));

    // Each escape is a backslash and exactly three octal digits, so \011, \012 and \134 become
    // tab, newline and backslash. A backslash followed by only two digits, or by digits that are
    // not octal, stays in the text unchanged.
    EXPECT_EQ(UnescapeMountPath("a\\011b\\012c\\134d"), "a\tb\nc\\d");
    EXPECT_EQ(UnescapeMountPath("trailing\\04"), "trailing\\04");  // incomplete: kept as is
    EXPECT_EQ(UnescapeMountPath("\\999"), "\\999");
}

// Each test gets a fresh tree, a FakeKernel rooted in it, and a LinuxSystem that reaches the tree
// only through that kernel. The fake records opens, ioctls, events and SG calls so tests can
// assert on them.
class VolumeTest : public ::testing::Test {
protected:
    // The tree must be built before the kernel is made, because the kernel takes the tree's root.
    // The system must come last, because it is given the kernel.
    void SetUp() override {
        BuildStandardTree(tree);
        kernel = std::make_shared<FakeKernel>(tree.Root());
        system = std::make_unique<LinuxSystem>(kernel);
    }

    // This replaces the mount table that BuildStandardTree wrote. The one test that uses it calls
    // it before opening any volume.
    void MountKeyA() { tree.WriteFile("proc/self/mountinfo", kMountedKeyA); }

    // The volume is stored in the fixture, so the returned reference stays valid until the fixture
    // is destroyed. Tests can therefore open several letters and keep every reference.
    LinuxVolume& Open(char letter) {
        volumes.push_back(system->GetVolumes().Open(letter));
        EXPECT_NE(volumes.back(), nullptr);
        return static_cast<LinuxVolume&>(*volumes.back());
    }

    // Sends 512 bytes of 0xAB outward with 0xD4 in the first command byte and a 300-second
    // timeout. The mounted-key test expects this request to be refused with EBUSY.
    PassThroughOutcome Write(Volume& volume) {
        std::vector<uint8_t> data(512, 0xAB);
        PassThroughRequest request;
        request.cdb[0] = 0xD4;
        request.direction = DataDirection::Out;
        request.data = data;
        request.timeoutSeconds = 300;
        return volume.PassThrough(request);
    }

    // Asks for 512 bytes inward with 0xD3 in the first command byte. The timeout keeps the
    // request's default.
    PassThroughOutcome Read(Volume& volume) {
        std::vector<uint8_t> data(512);
        PassThroughRequest request;
        request.cdb[0] = 0xD3;
        request.direction = DataDirection::In;
        request.data = data;
        return volume.PassThrough(request);
    }

    // Returns true when any recorded open of the path had every bit of the flag set. O_RDONLY is
    // zero, so a check for it only shows that the path was opened at all.
    bool Opened(const std::string& path, int flag) const {
        for (const auto& call : kernel->opens) {
            if (call.path == path && (call.flags & flag) == flag) {
                return true;
            }
        }
        return false;
    }

    FakeTree tree;
    std::shared_ptr<FakeKernel> kernel;
    std::unique_ptr<LinuxSystem> system;
    // Owns every volume handed out by Open.
    std::vector<std::unique_ptr<Volume>> volumes;
};

// Letter E keeps /dev/sg2 open before and after the lock, and the lock adds exclusive opens of the
// disk and of its CD-ROM unit. A second lock leaves the single "open /dev/sdb" event unchanged.
// After an unlock only sg2 is left, and a second unlock returns false.
TEST_F(VolumeTest, LockHoldsEveryUnitOfTheKeyExclusivelyUntilUnlock) {
    LinuxVolume& volume = Open('E');
    ASSERT_TRUE(volume.LockVolume());
    EXPECT_TRUE(Opened("/dev/sdb", O_EXCL));
    EXPECT_TRUE(Opened("/dev/sr0", O_EXCL));  // the CD-ROM unit beside it
    EXPECT_EQ(kernel->OpenPaths(), (std::set<std::string>{"/dev/sg2", "/dev/sdb", "/dev/sr0"}));
    EXPECT_TRUE(volume.LockVolume());  // already held: no second open
    EXPECT_EQ(std::count(kernel->events.begin(), kernel->events.end(), "open /dev/sdb"), 1);

    EXPECT_TRUE(volume.UnlockVolume());
    EXPECT_EQ(kernel->OpenPaths(), (std::set<std::string>{"/dev/sg2"}));
    EXPECT_FALSE(volume.UnlockVolume());
}

// While locked, key F holds only sg3 and sdc, with no CD-ROM unit. Destroying the volume closes
// both the lock and the pass-through handle.
TEST_F(VolumeTest, DestroyingALockedVolumeReleasesTheLock) {
    {
        auto volume = system->GetVolumes().Open('F');
        ASSERT_NE(volume, nullptr);
        ASSERT_TRUE(volume->LockVolume());
        EXPECT_EQ(kernel->OpenPaths(), (std::set<std::string>{"/dev/sg3", "/dev/sdc"}));
    }
    EXPECT_TRUE(kernel->OpenPaths().empty());
}

// D shares its units with E but passes through sg1. A busy sdb makes the lock fail as a whole:
// nothing stays held except sg1.
TEST_F(VolumeTest, LockOfAUnitInUseIsRefusedWithAReason) {
    kernel->openErrors["/dev/sdb"] = EBUSY;
    LinuxVolume& volume = Open('D');
    EXPECT_FALSE(volume.LockVolume());
    EXPECT_FALSE(volume.Locked());
    EXPECT_NE(volume.LastError().find("/dev/sdb is in use"), std::string::npos);
    EXPECT_EQ(kernel->OpenPaths(), (std::set<std::string>{"/dev/sg1"}));  // sr0 let go again

    // Key F's only unit reports EACCES, so the outcome differs from the busy case, as the next
    // lines check.
    kernel->openErrors["/dev/sdc"] = EACCES;
    LinuxVolume& other = Open('F');
    // Missing rights on the block node are no refusal: nothing is seen using the key, so the
    // lock is granted without holding anything, and the busy unit is what a user hears of.
    EXPECT_TRUE(other.LockVolume());
    EXPECT_FALSE(other.Locked());
    EXPECT_NE(other.LastError().find("Permission denied"), std::string::npos);
    EXPECT_NE(other.LastError().find("disk group"), std::string::npos);
    // The pending notice is still the one from D's refusal. F's permission problem shows only in
    // F's LastError.
    EXPECT_NE(system->TakeNotice().value_or("").find("/dev/sdb is in use"), std::string::npos);
}

// The mount check runs before anything is opened. A refused lock, a refused dismount and a refused
// write all cite the mount point and the partition. A read still passes through.
TEST_F(VolumeTest, MountedKeyIsNeitherLockedNorDismountedNorWritten) {
    MountKeyA();
    // Both letters of key A: the disk whose partition is mounted and the CD-ROM unit beside it.
    for (char letter : {'E', 'D'}) {
        SCOPED_TRACE(letter);
        // The SG calls are cleared for each letter, so the counts below cover only the current
        // letter.
        kernel->sgCalls.clear();
        LinuxVolume& volume = Open(letter);

        EXPECT_FALSE(volume.LockVolume());
        EXPECT_NE(volume.LastError().find("mounted at /media/al ice/KEY A"), std::string::npos);
        EXPECT_NE(volume.LastError().find("/dev/sdb1"), std::string::npos);
        EXPECT_FALSE(volume.DismountVolume());

        auto written = Write(volume);
        EXPECT_FALSE(written.systemOk);
        EXPECT_EQ(written.osError, EBUSY);
        EXPECT_TRUE(kernel->sgCalls.empty());  // nothing reached the key

        EXPECT_TRUE(CommandSucceeded(Read(volume)));  // reading is harmless
        EXPECT_EQ(kernel->sgCalls.size(), 1u);
    }
    // No exclusive open was tried for either letter, so the mount was detected before any open.
    EXPECT_FALSE(Opened("/dev/sdb", O_EXCL));
    EXPECT_FALSE(Opened("/dev/sr0", O_EXCL));
    EXPECT_NE(system->TakeNotice().value_or("").find("/media/al ice/KEY A"), std::string::npos);
    EXPECT_EQ(system->TakeNotice(), std::nullopt);  // taken once

    // Key B is not affected by key A's mount.
    LinuxVolume& keyB = Open('F');
    EXPECT_TRUE(keyB.LockVolume());
    EXPECT_TRUE(CommandSucceeded(Write(keyB)));
}

// Without a lock, a write is allowed once the mount check finds nothing. The dismount then runs
// with the lock held.
TEST_F(VolumeTest, UnmountedKeyIsWrittenAndDismounted) {
    LinuxVolume& volume = Open('E');
    EXPECT_TRUE(CommandSucceeded(Write(volume)));  // unlocked: checked, not mounted
    ASSERT_TRUE(volume.LockVolume());
    EXPECT_TRUE(volume.DismountVolume());
    // The dismount dropped the cached blocks of the key's units through the exclusive opens.
    EXPECT_EQ(kernel->ioctls, (std::vector<std::pair<std::string, unsigned long>>{
                                  {"/dev/sr0", BLKFLSBUF}, {"/dev/sdb", BLKFLSBUF}}));
    EXPECT_TRUE(CommandSucceeded(Write(volume)));
    EXPECT_TRUE(volume.Flush());
}

// Units are handled one at a time, CD-ROM first. Each is opened, flushed, rescanned through sysfs
// and closed. Only the disk also gets BLKRRPART. A fully successful re-read leaves no notice.
TEST_F(VolumeTest, ReReadingAKeyFlushesRescansAndRereadsEveryUnit) {
    const std::vector<std::string> reread{
        "open /dev/sr0",
        "BLKFLSBUF /dev/sr0",
        "write sys/class/block/sr0/device/rescan=1",
        "close /dev/sr0",
        "open /dev/sdb",
        "BLKFLSBUF /dev/sdb",
        "write sys/class/block/sdb/device/rescan=1",
        "BLKRRPART /dev/sdb",
        "close /dev/sdb",
    };
    EXPECT_TRUE(system->RereadKey('E'));
    EXPECT_EQ(kernel->events, reread);
    EXPECT_EQ(system->TakeNotice(), std::nullopt);

    // The media-change notice that the library gives after a login or logout is the same re-read.
    kernel->events.clear();
    // D and E name the same key, so the notice for D produces exactly the event list of
    // RereadKey('E').
    system->GetShell().NotifyMediaChanged('D');
    EXPECT_EQ(kernel->events, reread);
    // When the partition table is busy, the re-read ends in a notice that asks for a re-plug.
    kernel->ioctlErrors[BLKRRPART] = EBUSY;
    system->GetShell().NotifyMediaChanged('D');
    EXPECT_NE(system->TakeNotice().value_or("").find("re-plug"), std::string::npos);
}

// Each case gets its own kernel and LinuxSystem over the shared tree, so an error set up for one
// case cannot leak into the next. The local kernel shadows the fixture's.
TEST_F(VolumeTest, ReReadingWithoutRightsAsksForAReplug) {
    struct Case {
        const char* what;
        std::function<void(FakeKernel&)> setUp;
        const char* reason;
    };
    const Case cases[] = {
        {"partition table in use", [](FakeKernel& k) { k.ioctlErrors[BLKRRPART] = EBUSY; },
         "re-read the partition table of /dev/sdb"},
        {"no CAP_SYS_ADMIN", [](FakeKernel& k) { k.ioctlErrors[BLKFLSBUF] = EACCES; },
         "flush the cache of"},
        {"rescan not writable",
         [](FakeKernel& k) { k.writeErrors["sys/class/block/sdb/device/rescan"] = EACCES; },
         "rescan /dev/sdb"},
        {"block node not readable", [](FakeKernel& k) { k.openErrors["/dev/sr0"] = EACCES; },
         "open /dev/sr0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto kernel = std::make_shared<FakeKernel>(tree.Root());
        c.setUp(*kernel);
        LinuxSystem fresh(kernel);
        // Every failure makes RereadKey return false and leaves a notice. The notice names the
        // failing step and asks for a re-plug, and no handle is left open.
        EXPECT_FALSE(fresh.RereadKey('D'));
        auto notice = fresh.TakeNotice().value_or("");
        EXPECT_NE(notice.find(c.reason), std::string::npos) << notice;
        EXPECT_NE(notice.find("re-plug"), std::string::npos) << notice;
        EXPECT_TRUE(kernel->OpenPaths().empty());
    }
    // K is not a letter of any key in the standard tree, so it is refused.
    EXPECT_FALSE(system->RereadKey('K'));
}

// Images made by mkfs.fat stand in for the key's first partition.
class FileSystemNameTest : public VolumeTest {
protected:
    // Creates a FAT image of the given size in kilobytes inside the tree. /sbin and /usr/sbin are
    // added to PATH because mkfs.fat is often kept there. Output is discarded, and a nonzero exit
    // fails the test.
    fs::path MakeImage(const std::string& name, const std::string& options, int kilobytes) {
        fs::path image = tree.Root() / name;
        std::string command = "PATH=\"$PATH:/sbin:/usr/sbin\" mkfs.fat -C " + options + " '" +
                              image.string() + "' " + std::to_string(kilobytes) + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return image;
    }
};

// realFiles sends opens of these device nodes to real image files, so libblkid probes real bytes.
// E is checked against a 16 MiB FAT16 image and F against a 64 MiB FAT32 image. D gets 64 KiB of
// zeros.
TEST_F(FileSystemNameTest, ProbesTheFirstPartitionWithLibblkid) {
    kernel->realFiles["/dev/sdb1"] = MakeImage("fat16.img", "-F 16", 16 * 1024);
    kernel->realFiles["/dev/sdc"] = MakeImage("fat32.img", "-F 32", 64 * 1024);
    tree.WriteFile("blank.img", std::string(64 * 1024, '\0'));
    kernel->realFiles["/dev/sr0"] = tree.Root() / "blank.img";

    EXPECT_EQ(system->GetVolumes().FileSystemName('E'), "FAT");    // sdb has sdb1: probed there
    EXPECT_EQ(system->GetVolumes().FileSystemName('F'), "FAT32");  // no partition: whole unit
    EXPECT_EQ(system->GetVolumes().FileSystemName('D'), std::nullopt);  // nothing on it
    EXPECT_EQ(system->GetVolumes().FileSystemName('G'), std::nullopt);  // no such letter
    EXPECT_TRUE(Opened("/dev/sdb1", O_RDONLY));
    EXPECT_TRUE(kernel->OpenPaths().empty());

    // When the partition cannot be opened, no name is returned. The probe does not fall back to
    // the whole unit.
    kernel->openErrors["/dev/sdb1"] = EACCES;
    EXPECT_EQ(system->GetVolumes().FileSystemName('E'), std::nullopt);
}

// FAT12 and FAT16 both map to "FAT", while FAT32 keeps its own name. The version string of iso9660
// and udf does not change the result. Types with no matching name, such as ext4 or an empty type,
// give nullopt.
TEST(WindowsFileSystemName, MapsBlkidTypes) {
    struct Case {
        const char* type;
        const char* version;
        std::optional<std::string> name;
    };
    for (const Case& c : {Case{"vfat", "FAT12", "FAT"}, Case{"vfat", "FAT16", "FAT"},
                          Case{"vfat", "FAT32", "FAT32"}, Case{"ntfs", "", "NTFS"},
                          Case{"iso9660", "Joliet Extension", "CDFS"}, Case{"udf", "1.02", "UDF"},
                          Case{"exfat", "1.0", "exFAT"}, Case{"ext4", "1.0", std::nullopt},
                          Case{"", "", std::nullopt}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(WindowsFileSystemName(c.type, c.version), c.name);
    }
}

}  // namespace
}  // namespace quorvan::platform::linux_backend::testing
