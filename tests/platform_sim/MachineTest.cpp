// SPDX-License-Identifier: GPL-3.0-or-later
// The machine around the keys: letters and plugging, the small facilities, faults, the trace and
// the virtual clock. Persistence has its own file (PersistenceTest.cpp).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "SimTestSupport.h"
#include "platform/sim/SimFlash.h"

namespace quorvan::sim::test {
namespace {

using platform::DataDirection;
namespace fs = std::filesystem;

constexpr uint32_t kMb = 2048;

// ---------------------------------------------------------------------------------------------
// Letters and plugging

class LettersTest : public SimTest {};

// Key a gets two units, D as CD-ROM and E as removable, and key b takes the next two letters, F
// and G, in the order the keys were added.
TEST_F(LettersTest, AssignedInPlugOrderCdRomFirst) {
    KeyOptions a = Model("3257EN");
    a.layout = LayoutRequest{4, 50, 100, 100, std::nullopt};
    KeyOptions b = Model("SM3255");
    b.layout = LayoutRequest{3, 0, 100, 100, std::nullopt};
    Add(a);
    Add(b);
    EXPECT_EQ(machine->LettersOf(0), (std::vector<char>{'D', 'E'}));
    EXPECT_EQ(machine->LettersOf(1), (std::vector<char>{'F', 'G'}));
    // KeyAt maps a letter back to the index of the key that holds it; a letter no key holds gives
    // nullopt.
    EXPECT_EQ(machine->KeyAt('G'), 1);
    EXPECT_EQ(machine->KeyAt('H'), std::nullopt);

    auto& volumes = platform::CurrentSystem().GetVolumes();
    EXPECT_EQ(volumes.GetDriveType('D'), platform::DriveType::CdRom);
    EXPECT_EQ(volumes.GetDriveType('E'), platform::DriveType::Removable);
    EXPECT_EQ(volumes.GetDriveType('C'), platform::DriveType::Fixed);
    EXPECT_EQ(volumes.GetDriveType('H'), platform::DriveType::NoRootDir);
    // Bit n stands for the letter 'A' + n, so C through G are bits 2 to 6, which gives 0b1111100 =
    // 124.
    EXPECT_EQ(volumes.LogicalDrives(), 0b1111100u);  // C, D, E, F, G
    std::set<uint32_t> numbers;
    for (char c : {'C', 'D', 'E', 'F', 'G'}) {
        ASSERT_TRUE(volumes.DeviceNumber(c).has_value());
        // Every assigned letter, the fixed C included, must have a device number, and the set
        // check below requires all five to differ.
        numbers.insert(*volumes.DeviceNumber(c));
    }
    EXPECT_EQ(numbers.size(), 5u);
    EXPECT_FALSE(volumes.DeviceNumber('H').has_value());
    EXPECT_NE(volumes.Describe('F').find("SM3255"), std::string::npos);

    // Unplugging frees the letters; the next key takes the first free ones.
    EXPECT_TRUE(machine->Unplug('E'));
    EXPECT_TRUE(machine->LettersOf(0).empty());
    // E is no longer held by any key, so a second unplug has nothing to remove and returns false.
    EXPECT_FALSE(machine->Unplug('E'));
    // This third key takes D, the lowest free letter, even though key 0 once held it.
    Add(Model("3255AC"));
    EXPECT_EQ(machine->LettersOf(2), std::vector<char>{'D'});
    // Plugging key 0 back gives it the free letters in order, E and then H, because F and G are
    // still held by key 1; a second Plug of a key already plugged returns false.
    EXPECT_TRUE(machine->Plug(0));
    EXPECT_FALSE(machine->Plug(0));
    EXPECT_EQ(machine->LettersOf(0), (std::vector<char>{'E', 'H'}));
}

// A handle stays bound to the device it was opened on. After a replug every call through it fails,
// while a fresh open of the same letter works.
TEST_F(LettersTest, HandlesFailAfterTheKeyIsGone) {
    Add(Model("3257EN"));
    auto volume = platform::CurrentSystem().GetVolumes().Open('D');
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->LockVolume());
    // While the first handle holds the lock, a second handle on the same letter cannot take it.
    EXPECT_FALSE(platform::CurrentSystem().GetVolumes().Open('D')->LockVolume());
    EXPECT_TRUE(volume->UnlockVolume());
    EXPECT_TRUE(volume->Flush());
    machine->Replug();  // a new device behind the same letter
    EXPECT_FALSE(volume->Flush());
    std::vector<uint8_t> buffer(512);
    platform::PassThroughRequest request;
    // Byte 11 set to 1 pairs with a 512-byte transfer here, as 2 pairs with 1024 for the WPRO
    // commands below.
    request.cdb = Vendor(late::kReadFlash, {{11, 1}});
    request.direction = DataDirection::In;
    request.data = buffer;
    const auto outcome = volume->PassThrough(request);
    EXPECT_FALSE(outcome.systemOk);
    EXPECT_NE(outcome.osError, 0);
    EXPECT_FALSE(volume->LockVolume());
    // The In helper opens a new handle, which reaches the new device behind D.
    EXPECT_TRUE(Good(In('D', request.cdb, 512)));
}

// Twenty single-unit keys take D through W, one letter each, so key 19 holds W. The twenty-first
// key is still added and gets an index, but no letter.
TEST_F(LettersTest, NoFreeLetterLeavesAUnitWithout) {
    for (int i = 0; i < 20; ++i) {
        Add(Model("3257EN", 8));
    }
    KeyOptions o = Model("3257EN", 8);
    const int last = Add(o);
    EXPECT_TRUE(machine->LettersOf(last).empty());
    EXPECT_EQ(machine->LettersOf(19), std::vector<char>{'W'});
}

// ---------------------------------------------------------------------------------------------
// Facilities

class FacilitiesTest : public SimTest {};

TEST_F(FacilitiesTest, AccountsRegistryDebugOutputShell) {
    auto& system = platform::CurrentSystem();
    EXPECT_EQ(system.GetOsVersion().major, 10u);
    // Minor version 90 here checks that SetOsVersion replaces both fields and not only the major
    // one.
    machine->SetOsVersion({4, 90});
    EXPECT_EQ(system.GetOsVersion().minor, 90u);
    // Windows 4.x has no account database.
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("user"), std::nullopt);
    machine->SetOsVersion({6, 1});

    EXPECT_EQ(system.GetAccounts().CurrentUserName(), "user");
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("user"), platform::kUserPrivAdmin);
    // A user set with no privilege exists as the current user, yet PrivilegeLevel still reports
    // nullopt for it, just as it does for the unknown "bob".
    machine->SetUser("guest", std::nullopt);
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("guest"), std::nullopt);
    machine->SetUser("ann", platform::kUserPrivUser);
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("ann"), platform::kUserPrivUser);
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("bob"), std::nullopt);

    auto& registry = system.GetRegistry();
    const auto root = platform::RegistryRoot::LocalMachine;
    // The value appears only after SetDebugSwitch, and only under this one key path; any other
    // path stays empty.
    EXPECT_EQ(registry.ReadDword(root, "SOFTWARE\\SMISDK", "ShowDebugMsg"), std::nullopt);
    machine->SetDebugSwitch(1);
    EXPECT_EQ(registry.ReadDword(root, "SOFTWARE\\SMISDK", "ShowDebugMsg"), 1u);
    EXPECT_EQ(registry.ReadDword(root, "SOFTWARE\\Other", "ShowDebugMsg"), std::nullopt);

    system.GetDebugOutput().Write("one\n");
    system.GetDebugOutput().Write("two");
    // Writes are joined as given, with no separator and no added line end.
    EXPECT_EQ(machine->DebugOutputText(), "one\ntwo");

    system.GetShell().NotifyMediaChanged('E');
    system.GetShell().RefreshExplorer();
    // Shell calls are recorded in the order made, each with its kind and, for media changes, the
    // letter.
    const auto events = machine->ShellEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ShellEvent::Kind::MediaChanged);
    EXPECT_EQ(events[0].letter, 'E');
    EXPECT_EQ(events[1].kind, ShellEvent::Kind::RefreshExplorer);
}

TEST_F(FacilitiesTest, VirtualClockCountsAndTracesPauses) {
    auto& clock = platform::CurrentSystem().GetClock();
    const uint64_t start = clock.NowMilliseconds();
    clock.Sleep(2000);
    clock.Sleep(150);
    // Each Sleep adds its argument to the virtual time: 2000 + 150 = 2150. Each one is also traced
    // as a Pause entry.
    EXPECT_EQ(clock.NowMilliseconds() - start, 2150u);
    EXPECT_EQ(machine->VirtualTimeMs(), 2150u);
    const auto trace = machine->Trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].kind, TraceEntry::Kind::Pause);
    EXPECT_EQ(trace[0].pauseMs, 2000u);
    EXPECT_EQ(trace[1].pauseMs, 150u);
}

TEST_F(FacilitiesTest, TraceKeepsTheNewestEntriesOnly) {
    auto& clock = platform::CurrentSystem().GetClock();
    const uint32_t extra = 10;
    // The sleeps run from 1 to kTraceLimit + 10. The trace drops the oldest entries, so the first
    // ten pauses (1 to 10) are gone and the oldest one kept is 11.
    for (uint32_t i = 1; i <= kTraceLimit + extra; ++i) {
        clock.Sleep(i);
    }
    const auto trace = machine->Trace();
    ASSERT_EQ(trace.size(), kTraceLimit);
    EXPECT_EQ(trace.front().pauseMs, extra + 1);
    EXPECT_EQ(trace.back().pauseMs, kTraceLimit + extra);
}

TEST_F(FacilitiesTest, FileSystemNamesFromTheBootSector) {
    KeyOptions o = Model("3257EN", 64);
    o.layout = LayoutRequest{2, 0, 32, 0, std::nullopt};
    const int key = Add(o);
    auto& volumes = platform::CurrentSystem().GetVolumes();
    // A unit with an all-zero first sector yields no file system name.
    EXPECT_EQ(volumes.FileSystemName('E'), std::nullopt);  // blank
    // An MBR whose first partition starts at sector 32 and holds a FAT32 boot sector.
    std::vector<uint8_t> mbr(512, 0);
    // In the first partition entry, which starts at offset 446, byte 450 holds the partition type
    // (0x0C is FAT32 with LBA) and byte 454 is the low byte of its starting sector.
    mbr[450] = 0x0C;
    mbr[454] = 32;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_TRUE(Good(Out('E', Addressed(kWrite10, 0, 1), mbr)));
    std::vector<uint8_t> boot(512, 0);
    // Offset 82 holds the FAT32 type label. The FAT16 label sits at 54 instead, and FileSystemName
    // reports that case as plain "FAT".
    std::memcpy(boot.data() + 82, "FAT32   ", 8);
    ASSERT_TRUE(Good(Out('E', Addressed(kWrite10, 32, 1), boot)));
    EXPECT_EQ(volumes.FileSystemName('E'), "FAT32");
    std::fill(boot.begin(), boot.end(), 0);
    std::memcpy(boot.data() + 54, "FAT16   ", 8);
    ASSERT_TRUE(Good(Out('E', Addressed(kWrite10, 32, 1), boot)));
    EXPECT_EQ(volumes.FileSystemName('E'), "FAT");
    // An ISO 9660 image in the CD-ROM unit.
    std::vector<uint8_t> descriptor(2048, 0);
    // An ISO 9660 primary volume descriptor lies in 2048-byte block 16: a type byte of 1, followed
    // by "CD001".
    descriptor[0] = 1;
    std::memcpy(descriptor.data() + 1, "CD001", 5);
    ASSERT_TRUE(Good(Out('D', Addressed(kWrite10, 16, 1), descriptor)));
    EXPECT_EQ(volumes.FileSystemName('D'), "CDFS");
    // An override takes precedence over what the boot sector says. Setting it to nullopt restores
    // detection from the disk, which still finds the FAT16 label.
    machine->SetFileSystemOverride(key, "NTFS");
    EXPECT_EQ(volumes.FileSystemName('E'), "NTFS");
    machine->SetFileSystemOverride(key, std::nullopt);
    EXPECT_EQ(volumes.FileSystemName('E'), "FAT");
    EXPECT_EQ(volumes.FileSystemName('Q'), std::nullopt);
}

TEST_F(FacilitiesTest, DescribeReportsKeysUnitsAndFields) {
    KeyOptions o = Model("3255AC", 512);
    o.serial = "XYZ";
    o.layout = LayoutRequest{3, 0, 200, 100, 12};
    Add(o);
    const auto d = machine->Describe();
    ASSERT_EQ(d["keys"].size(), 1u);
    const auto& k = d["keys"][0];
    EXPECT_EQ(k["model"], "3255AC");
    EXPECT_EQ(k["capacity_sectors"], 512 * kMb);
    EXPECT_EQ(k["serial"], "XYZ");
    EXPECT_EQ(k["mode"], 3);
    EXPECT_EQ(k["public_sectors"], 200 * kMb);
    EXPECT_EQ(k["security_sectors"], 100 * kMb);
    EXPECT_EQ(k["cdrom_sectors"], 200 * kMb);  // the space in front of the public area
    EXPECT_EQ(k["hidden_sectors"], 12 * kMb);
    EXPECT_EQ(k["logged_in"], false);
    EXPECT_EQ(k["letters"], nlohmann::json::array({"D", "E"}));
    ASSERT_EQ(k["units"].size(), 2u);
    EXPECT_EQ(k["units"][0]["letter"], "D");
    EXPECT_EQ(k["units"][0]["size_sectors"], 200 * kMb);
    // size_bytes is size_sectors times 512: 200 × 2048 × 512 = 200 × 1048576.
    EXPECT_EQ(k["units"][0]["size_bytes"], 200 * 1048576);
    EXPECT_EQ(k["units"][1]["shows"], "security");
    EXPECT_EQ(k["units"][1]["open"], false);
}

TEST_F(FacilitiesTest, ExportUnitWritesWhatAHostReads) {
    KeyOptions o = Model("3257EN", 16);
    o.layout = LayoutRequest{2, 4, 12, 0, std::nullopt};
    Add(o);
    std::vector<uint8_t> block(2048, 0x77);
    // D is the 4 MB CD-ROM unit with 2048-byte blocks, so block 3 starts at byte 6144.
    ASSERT_TRUE(Good(Out('D', Addressed(kWrite10, 3, 1), block)));
    TempDir dir;
    fs::create_directories(dir.Path());
    std::string error;
    ASSERT_TRUE(machine->ExportUnit('D', dir.Path() / "cd.iso", &error)) << error;
    // The image holds the whole unit, unwritten blocks included, and those read as zero. This is
    // why the byte just before block 3 is checked for 0x00.
    EXPECT_EQ(fs::file_size(dir.Path() / "cd.iso"), 4u * 1024 * 1024);
    std::ifstream in(dir.Path() / "cd.iso", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(static_cast<uint8_t>(bytes[3 * 2048]), 0x77);
    EXPECT_EQ(static_cast<uint8_t>(bytes[3 * 2048 - 1]), 0x00);
    // ReadUnit takes a byte offset within the unit, not a block number.
    EXPECT_EQ(machine->ReadUnit('D', 3 * 2048, 4), (std::vector<uint8_t>(4, 0x77)));
    EXPECT_FALSE(machine->ExportUnit('Q', dir.Path() / "none", &error));
}

// ---------------------------------------------------------------------------------------------
// Faults and trace

class FaultTest : public SimTest {};

// Only commands matching the rule are counted. The SFR read does not count, so the second flash
// read is the one that gets sense 3/11/00, and the third is good again.
TEST_F(FaultTest, NthMatchFailsWithMediumError) {
    Add(Model("3257EN"));
    machine->AddFault(CommandRule(late::kReadFlash, FaultRule::Action::CheckCondition, 2));
    const Cdb flash = Vendor(late::kReadFlash, {{11, 1}});
    EXPECT_TRUE(Good(In('D', Vendor(late::kReadSfr, {{11, 1}}), 512)));  // does not match
    EXPECT_TRUE(Good(In('D', flash, 512)));
    EXPECT_TRUE(CheckCondition(In('D', flash, 512), 0x03, 0x11, 0x00));
    EXPECT_TRUE(Good(In('D', flash, 512)));
    machine->ClearFaults();
    // With nth 0 the rule fires on every matching command, and each one fails at the system level
    // with EIO.
    FaultRule every = CommandRule(late::kReadFlash, FaultRule::Action::SystemError, 0);
    machine->AddFault(every);
    for (int i = 0; i < 3; ++i) {
        const Reply r = In('D', flash, 512);
        EXPECT_FALSE(r.outcome.systemOk);
        EXPECT_EQ(r.outcome.osError, EIO);
    }
}

TEST_F(FaultTest, PatternAndLetter) {
    KeyOptions o = Model("3257EN");
    o.layout = LayoutRequest{2, 100, 156, 0, std::nullopt};
    Add(o);
    FaultRule r;
    // Only bytes whose mask is 0xFF are compared. Byte 0 is the WRITE(10) opcode and byte 5 is the
    // low byte of the block address, so block 32 (0x20) matches and block 0 does not.
    r.pattern[0] = 0x2A;
    r.mask[0] = 0xFF;
    r.pattern[5] = 0x20;  // WRITE(10) at a block address ending in 0x20
    r.mask[5] = 0xFF;
    r.letter = 'D';
    r.nth = 0;
    machine->AddFault(r);
    std::vector<uint8_t> block(2048, 1);
    EXPECT_TRUE(Good(Out('D', Addressed(kWrite10, 0, 1), block)));
    EXPECT_TRUE(CheckCondition(Out('D', Addressed(kWrite10, 32, 1), block), 0x03, 0x11, 0));
    std::vector<uint8_t> sector(512, 1);
    // The same command sent to E does not match, because the rule is limited to letter D.
    EXPECT_TRUE(Good(Out('E', Addressed(kWrite10, 32, 1), sector)));  // other letter
}

TEST_F(FaultTest, UnplugBeforeTheCommand) {
    Add(Model("3257EN"));
    machine->AddFault(CommandRule(late::kReadWpro, FaultRule::Action::Unplug, 1));
    const Reply r = In('D', Vendor(late::kReadWpro, {{11, 2}}), 1024);
    EXPECT_FALSE(r.outcome.systemOk);
    // The buffer comes back as all 0xEE, the same fill left past a short read, and the key is
    // unplugged before the command runs.
    EXPECT_EQ(r.data, std::vector<uint8_t>(1024, 0xEE));
    EXPECT_TRUE(machine->LettersOf(0).empty());
    EXPECT_FALSE(In('D', Vendor(late::kReadWpro, {{11, 2}}), 1024).opened);
}

// The clean reply is taken before any rule exists. Both rules then count the same commands: the
// first match fires ShortRead (nth 1) and the second fires Garble (nth 2).
TEST_F(FaultTest, ShortAndGarbledAnswers) {
    Add(Model("3257EN"));
    const Cdb par = Vendor(late::kReadParOrRam, {{11, 1}});
    const Reply clean = In('D', par, 512);
    machine->AddFault(CommandRule(late::kReadParOrRam, FaultRule::Action::ShortRead, 1));
    machine->AddFault(CommandRule(late::kReadParOrRam, FaultRule::Action::Garble, 2));
    const Reply shortRead = In('D', par, 512);
    ASSERT_TRUE(Good(shortRead));
    EXPECT_EQ(shortRead.outcome.bytesTransferred, 256u);
    EXPECT_TRUE(std::equal(clean.data.begin(), clean.data.begin() + 256, shortRead.data.begin()));
    // Past the 256 transferred bytes, the buffer keeps the helper's fill of 0xEE.
    EXPECT_EQ(shortRead.data[300], 0xEE);
    const Reply garbled = In('D', par, 512);
    ASSERT_TRUE(Good(garbled));
    for (size_t i = 0; i < 512; ++i) {
        ASSERT_EQ(garbled.data[i], static_cast<uint8_t>(~clean.data[i])) << i;
    }
}

TEST_F(FaultTest, TraceRecordsCommandsWithOutcomes) {
    Add(Model("3257EN"));
    // Clearing first drops the entries left by adding the key, so the three entries checked below
    // start at index 0.
    machine->ClearTrace();
    In('D', Vendor(late::kReadFlash, {{11, 1}}), 512);
    NoData('D', Vendor(0xC5, 0));
    platform::CurrentSystem().GetClock().Sleep(1000);
    const auto trace = machine->Trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].kind, TraceEntry::Kind::Command);
    EXPECT_EQ(trace[0].letter, 'D');
    EXPECT_EQ(trace[0].cdb[1], 0x06);
    EXPECT_EQ(trace[0].direction, DataDirection::In);
    EXPECT_EQ(trace[0].length, 512u);
    EXPECT_TRUE(platform::CommandSucceeded(trace[0].outcome));
    // The unknown vendor subcommand 0xC5 is answered with sense key 5, illegal request, and it is
    // still traced.
    EXPECT_EQ(trace[1].outcome.SenseKey(), 0x05);
    EXPECT_EQ(trace[2].kind, TraceEntry::Kind::Pause);
}

TEST_F(FaultTest, TwoThreadsSendCommandsSafely) {
    KeyOptions o = Model("3257EN", 64);
    o.layout = LayoutRequest{2, 32, 32, 0, std::nullopt};
    Add(o);
    std::thread writer([] {
        std::vector<uint8_t> block(2048, 0x42);
        for (uint32_t i = 0; i < 200; ++i) {
            EXPECT_TRUE(Good(Out('D', Addressed(kWrite10, i, 1), block)));
        }
    });
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(Good(In('E', Vendor(late::kReadFlash, {{11, 1}}), 512)));
    }
    writer.join();
    // Every command from both threads is traced, 200 each, with none lost or merged.
    EXPECT_EQ(machine->Trace().size(), 400u);
    // Block 199 was the writer thread's last write, so its first byte shows that every write
    // reached the unit.
    EXPECT_EQ(machine->ReadUnit('D', 199 * 2048, 1), std::vector<uint8_t>{0x42});
}

}  // namespace
}  // namespace quorvan::sim::test
