// SPDX-License-Identifier: GPL-3.0-or-later
// The machine around the keys: letters and plugging, the small facilities, persistence, faults,
// the trace and the virtual clock.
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

// A fresh directory under the temporary directory, named after the running test, removed at the
// end. A machine still installed then is let go first: it holds its files open, and Windows
// removes no open file.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = fs::temp_directory_path() / ("quorvan-sim-" + std::to_string(::getpid()) + "-" +
                                              info->test_suite_name() + "-" + info->name());
        fs::remove_all(m_path);
    }
    ~TempDir() {
        platform::Install(nullptr);
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// ---------------------------------------------------------------------------------------------
// Letters and plugging

class LettersTest : public SimTest {};

TEST_F(LettersTest, AssignedInPlugOrderCdRomFirst) {
    KeyOptions a = Model("3257EN");
    a.layout = LayoutRequest{4, 50, 100, 100, std::nullopt};
    KeyOptions b = Model("SM3255");
    b.layout = LayoutRequest{3, 0, 100, 100, std::nullopt};
    Add(a);
    Add(b);
    EXPECT_EQ(machine->LettersOf(0), (std::vector<char>{'D', 'E'}));
    EXPECT_EQ(machine->LettersOf(1), (std::vector<char>{'F', 'G'}));
    EXPECT_EQ(machine->KeyAt('G'), 1);
    EXPECT_EQ(machine->KeyAt('H'), std::nullopt);

    auto& volumes = platform::CurrentSystem().GetVolumes();
    EXPECT_EQ(volumes.GetDriveType('D'), platform::DriveType::CdRom);
    EXPECT_EQ(volumes.GetDriveType('E'), platform::DriveType::Removable);
    EXPECT_EQ(volumes.GetDriveType('C'), platform::DriveType::Fixed);
    EXPECT_EQ(volumes.GetDriveType('H'), platform::DriveType::NoRootDir);
    EXPECT_EQ(volumes.LogicalDrives(), 0b1111100u);  // C, D, E, F, G
    std::set<uint32_t> numbers;
    for (char c : {'C', 'D', 'E', 'F', 'G'}) {
        ASSERT_TRUE(volumes.DeviceNumber(c).has_value());
        numbers.insert(*volumes.DeviceNumber(c));
    }
    EXPECT_EQ(numbers.size(), 5u);
    EXPECT_FALSE(volumes.DeviceNumber('H').has_value());
    EXPECT_NE(volumes.Describe('F').find("SM3255"), std::string::npos);

    // Unplugging frees the letters; the next key takes the first free ones.
    EXPECT_TRUE(machine->Unplug('E'));
    EXPECT_TRUE(machine->LettersOf(0).empty());
    EXPECT_FALSE(machine->Unplug('E'));
    Add(Model("3255AC"));
    EXPECT_EQ(machine->LettersOf(2), std::vector<char>{'D'});
    EXPECT_TRUE(machine->Plug(0));
    EXPECT_FALSE(machine->Plug(0));
    EXPECT_EQ(machine->LettersOf(0), (std::vector<char>{'E', 'H'}));
}

TEST_F(LettersTest, HandlesFailAfterTheKeyIsGone) {
    Add(Model("3257EN"));
    auto volume = platform::CurrentSystem().GetVolumes().Open('D');
    ASSERT_TRUE(volume);
    EXPECT_TRUE(volume->LockVolume());
    EXPECT_FALSE(platform::CurrentSystem().GetVolumes().Open('D')->LockVolume());
    EXPECT_TRUE(volume->UnlockVolume());
    EXPECT_TRUE(volume->Flush());
    machine->Replug();  // a new device behind the same letter
    EXPECT_FALSE(volume->Flush());
    std::vector<uint8_t> buffer(512);
    platform::PassThroughRequest request;
    request.cdb = Vendor(0xF0, 0x06, {{11, 1}});
    request.direction = DataDirection::In;
    request.data = buffer;
    const auto outcome = volume->PassThrough(request);
    EXPECT_FALSE(outcome.systemOk);
    EXPECT_NE(outcome.osError, 0);
    EXPECT_FALSE(volume->LockVolume());
    EXPECT_TRUE(Good(In('D', request.cdb, 512)));
}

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
    machine->SetOsVersion({4, 90});
    EXPECT_EQ(system.GetOsVersion().minor, 90u);
    // Windows 4.x has no account database.
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("user"), std::nullopt);
    machine->SetOsVersion({6, 1});

    EXPECT_EQ(system.GetAccounts().CurrentUserName(), "user");
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("user"), platform::kUserPrivAdmin);
    machine->SetUser("guest", std::nullopt);
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("guest"), std::nullopt);
    machine->SetUser("ann", platform::kUserPrivUser);
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("ann"), platform::kUserPrivUser);
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("bob"), std::nullopt);

    auto& registry = system.GetRegistry();
    const auto root = platform::RegistryRoot::LocalMachine;
    EXPECT_EQ(registry.ReadDword(root, "SOFTWARE\\SMISDK", "ShowDebugMsg"), std::nullopt);
    machine->SetDebugSwitch(1);
    EXPECT_EQ(registry.ReadDword(root, "SOFTWARE\\SMISDK", "ShowDebugMsg"), 1u);
    EXPECT_EQ(registry.ReadDword(root, "SOFTWARE\\Other", "ShowDebugMsg"), std::nullopt);

    system.GetDebugOutput().Write("one\n");
    system.GetDebugOutput().Write("two");
    EXPECT_EQ(machine->DebugOutputText(), "one\ntwo");

    system.GetShell().NotifyMediaChanged('E');
    system.GetShell().RefreshExplorer();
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
    EXPECT_EQ(volumes.FileSystemName('E'), std::nullopt);  // blank
    // An MBR whose first partition starts at sector 32 and holds a FAT32 boot sector.
    std::vector<uint8_t> mbr(512, 0);
    mbr[450] = 0x0C;
    mbr[454] = 32;
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_TRUE(Good(Out('E', Addressed(0x2A, 0, 1), mbr)));
    std::vector<uint8_t> boot(512, 0);
    std::memcpy(boot.data() + 82, "FAT32   ", 8);
    ASSERT_TRUE(Good(Out('E', Addressed(0x2A, 32, 1), boot)));
    EXPECT_EQ(volumes.FileSystemName('E'), "FAT32");
    std::fill(boot.begin(), boot.end(), 0);
    std::memcpy(boot.data() + 54, "FAT16   ", 8);
    ASSERT_TRUE(Good(Out('E', Addressed(0x2A, 32, 1), boot)));
    EXPECT_EQ(volumes.FileSystemName('E'), "FAT");
    // An ISO 9660 image in the CD-ROM unit.
    std::vector<uint8_t> descriptor(2048, 0);
    descriptor[0] = 1;
    std::memcpy(descriptor.data() + 1, "CD001", 5);
    ASSERT_TRUE(Good(Out('D', Addressed(0x2A, 16, 1), descriptor)));
    EXPECT_EQ(volumes.FileSystemName('D'), "CDFS");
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
    EXPECT_EQ(k["units"][0]["size_bytes"], 200 * 1048576);
    EXPECT_EQ(k["units"][1]["shows"], "security");
    EXPECT_EQ(k["units"][1]["open"], false);
}

TEST_F(FacilitiesTest, ExportUnitWritesWhatAHostReads) {
    KeyOptions o = Model("3257EN", 16);
    o.layout = LayoutRequest{2, 4, 12, 0, std::nullopt};
    Add(o);
    std::vector<uint8_t> block(2048, 0x77);
    ASSERT_TRUE(Good(Out('D', Addressed(0x2A, 3, 1), block)));
    TempDir dir;
    fs::create_directories(dir.Path());
    std::string error;
    ASSERT_TRUE(machine->ExportUnit('D', dir.Path() / "cd.iso", &error)) << error;
    EXPECT_EQ(fs::file_size(dir.Path() / "cd.iso"), 4u * 1024 * 1024);
    std::ifstream in(dir.Path() / "cd.iso", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(static_cast<uint8_t>(bytes[3 * 2048]), 0x77);
    EXPECT_EQ(static_cast<uint8_t>(bytes[3 * 2048 - 1]), 0x00);
    EXPECT_EQ(machine->ReadUnit('D', 3 * 2048, 4), (std::vector<uint8_t>(4, 0x77)));
    EXPECT_FALSE(machine->ExportUnit('Q', dir.Path() / "none", &error));
}

// ---------------------------------------------------------------------------------------------
// Persistence

class PersistenceTest : public ::testing::Test {
protected:
    void TearDown() override { platform::Install(nullptr); }
};

TEST_F(PersistenceTest, RoundTripKeepsKeysBlocksFlashLettersAndLogin) {
    TempDir dir;
    std::string error;
    {
        auto m = SimMachine::Create(dir.Path(), &error);
        ASSERT_TRUE(m) << error;
        platform::Install(m);
        m->SetOsVersion({6, 1});
        m->SetDebugSwitch(1);
        KeyOptions o;
        o.model = "3257EN";
        o.sizeMb = 32768;  // 32 GiB: costs only what is written
        o.serial = "PERSIST";
        o.layout = LayoutRequest{4, 100, 1000, 1000, 16};
        ASSERT_EQ(m->AddKey(o, &error), 0) << error;
        KeyOptions small;
        small.model = "SM3252D";
        small.sizeMb = 64;
        ASSERT_EQ(m->AddKey(small, &error), 1) << error;
        ASSERT_TRUE(m->Unplug('F'));
        ASSERT_TRUE(m->Plug(1));  // now at F again (first free)
        std::vector<uint8_t> block(2048, 0xA1);
        ASSERT_TRUE(Good(Out('D', Addressed(0x2A, 7, 1), block)));
        std::vector<uint8_t> hidden(512, 0xB2);
        ASSERT_TRUE(Good(Out('D', Addressed(0xD4, 5, 1), hidden)));
        ASSERT_TRUE(Good(Out('D', Vendor(0xF1, 0x11, {{11, 2}}), std::vector<uint8_t>(1024))));
        // A block write is saved as it happens.
        std::vector<uint8_t> wpro(1024, 0x3C);
        ASSERT_TRUE(Good(Out('D', Vendor(0xF1, 0x10, {{11, 2}}), wpro)));
        m->SetUser("ann", platform::kUserPrivUser);
        platform::Install(nullptr);
    }
    EXPECT_TRUE(fs::exists(dir.Path() / "machine.json"));
    EXPECT_TRUE(fs::exists(dir.Path() / "keys/0/flash.bin"));
    EXPECT_EQ(fs::file_size(dir.Path() / "keys/0/flash.bin"), 32768ull * 1024 * 1024);
#ifndef _WIN32
    // Sparse: far less allocated than the 32 GiB size (Windows' stat tells no blocks).
    struct stat st {};
    ASSERT_EQ(::stat((dir.Path() / "keys/0/flash.bin").c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16ull * 1024 * 1024);
#endif

    EXPECT_FALSE(SimMachine::Create(dir.Path(), &error));
    auto m = SimMachine::Load(dir.Path(), &error);
    ASSERT_TRUE(m) << error;
    platform::Install(m);
    EXPECT_EQ(m->GetOsVersion().major, 6u);
    EXPECT_EQ(m->GetAccounts().CurrentUserName(), "ann");
    EXPECT_EQ(m->GetAccounts().PrivilegeLevel("ann"), platform::kUserPrivUser);
    EXPECT_EQ(m->HubPortOf(1), std::make_pair(1u, 2u));
    m->SetUser("ann", platform::kUserPrivAdmin);
    EXPECT_EQ(m->GetRegistry().ReadDword(platform::RegistryRoot::LocalMachine, "SOFTWARE\\SMISDK",
                                         "ShowDebugMsg"),
              1u);
    ASSERT_EQ(m->KeyCount(), 2);
    EXPECT_EQ(m->LettersOf(0), (std::vector<char>{'D', 'E'}));
    EXPECT_EQ(m->LettersOf(1), std::vector<char>{'F'});
    EXPECT_TRUE(m->LoggedIn(0));
    const Reply block = In('D', Addressed(0x28, 7, 1), 2048);
    ASSERT_TRUE(Good(block));
    EXPECT_EQ(block.data, std::vector<uint8_t>(2048, 0xA1));
    const Reply hidden = In('D', Addressed(0xD3, 5, 1), 512);
    EXPECT_EQ(hidden.data, std::vector<uint8_t>(512, 0xB2));
    EXPECT_EQ(m->ReadBlock(0, Block::Wpro)[1000], 0x3C);
    const auto d = m->Describe();
    EXPECT_EQ(d["keys"][0]["serial"], "PERSIST");
    EXPECT_EQ(d["keys"][0]["mode"], 4);
    EXPECT_EQ(d["keys"][1]["model"], "SM3252D");
    // A replug in the loaded machine is saved too.
    m->Replug();
    auto again = SimMachine::Load(dir.Path(), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_FALSE(again->LoggedIn(0));
}

TEST_F(PersistenceTest, BadFilesAreReportedNotFatal) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(SimMachine::Load(dir.Path(), &error));
    EXPECT_FALSE(error.empty());
    {
        auto m = SimMachine::Create(dir.Path(), &error);
        ASSERT_TRUE(m) << error;
        KeyOptions o;
        o.model = "SM3255";
        o.sizeMb = 16;
        ASSERT_EQ(m->AddKey(o, &error), 0) << error;
    }
    // A truncated block file.
    fs::resize_file(dir.Path() / "keys/0/cid.bin", 100);
    error.clear();
    EXPECT_FALSE(SimMachine::Load(dir.Path(), &error));
    EXPECT_NE(error.find("cid.bin"), std::string::npos) << error;
    // Not JSON, and JSON of the wrong shape.
    for (const char* text : {"{not json", "{\"format\":\"quorvan-sim\",\"version\":1}",
                             "{\"format\":\"quorvan-sim\",\"version\":1,\"os\":{\"major\":10,"
                             "\"minor\":0},\"user\":\"u\",\"privilege\":2,\"debug_switch\":null,"
                             "\"keys\":[{\"model\":\"X\"}]}"}) {
        std::ofstream(dir.Path() / "machine.json") << text;
        error.clear();
        EXPECT_FALSE(SimMachine::Load(dir.Path(), &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

#ifndef _WIN32
// Lowers this process's file-size limit for its lifetime: writes past it fail with EFBIG, as on a
// full disk, instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : m_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit lowered = m_old;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_handler)(int);
};
#endif

// A directory with a persistent machine and one key, written and closed.
fs::path MachineWithKey(const TempDir& dir, const KeyOptions& options) {
    std::string error;
    auto m = SimMachine::Create(dir.Path(), &error);
    EXPECT_TRUE(m) << error;
    EXPECT_EQ(m->AddKey(options, &error), 0) << error;
    return dir.Path();
}

KeyOptions SmallKey(std::string model = "3257EN") {
    KeyOptions o;
    o.model = std::move(model);
    o.sizeMb = 16;
    return o;
}

#ifndef _WIN32

// Two machines loaded from one directory that holds a mode-1 key at D: (as two processes would
// load it); null where a load failed.
std::pair<std::shared_ptr<SimMachine>, std::shared_ptr<SimMachine>> TwoMachinesOnOneKey(
    const TempDir& dir) {
    KeyOptions o = SmallKey("3257EN");
    o.sizeMb = 64;
    o.layout = LayoutRequest{1, 0, 32, 32, 0};
    MachineWithKey(dir, o);
    std::string error;
    auto a = SimMachine::Load(dir.Path(), &error);
    auto b = SimMachine::Load(dir.Path(), &error);
    EXPECT_TRUE(a && b) << error;
    return {a, b};
}

TEST_F(PersistenceTest, FlashReadsItsBytesAndZerosPastItsCapacityInBothForms) {
    TempDir dir;
    fs::create_directories(dir.Path());
    constexpr uint64_t kSize = 10000;
    std::string error;
    std::vector<std::unique_ptr<detail::FlashStore>> stores;
    stores.push_back(detail::MakeMemoryFlash(kSize));
    stores.push_back(detail::CreateFileFlash(dir.Path() / "flash.bin", kSize, &error));
    ASSERT_TRUE(stores.back()) << error;
    std::vector<uint8_t> tail(1000);
    for (size_t i = 0; i < tail.size(); ++i) {
        tail[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (const auto& flash : stores) {
        ASSERT_TRUE(flash->Write(kSize - tail.size(), tail));
        // Whatever the buffer held before: the stored bytes, then zeros past the capacity.
        std::vector<uint8_t> out(2048, 0xAA);
        ASSERT_TRUE(flash->Read(kSize - tail.size(), out));
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), out.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + 1000, out.end(), [](uint8_t b) { return b == 0; }));
        std::fill(out.begin(), out.end(), uint8_t{0xAA});
        ASSERT_TRUE(flash->Read(kSize + 100, out));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(PersistenceTest, MissingOrResizedFlashFileIsAnErrorNamingItAndIsNotRepaired) {
    TempDir dir;
    MachineWithKey(dir, SmallKey());
    const fs::path flash = dir.Path() / "keys/0/flash.bin";
    std::string error;
    fs::resize_file(flash, 8 * 1024 * 1024);  // as a lowered size_mb would have left it
    EXPECT_FALSE(SimMachine::Load(dir.Path(), &error));
    EXPECT_NE(error.find("flash.bin"), std::string::npos) << error;
    EXPECT_EQ(fs::file_size(flash), 8u * 1024 * 1024);
    fs::remove(flash);
    error.clear();
    EXPECT_FALSE(SimMachine::Load(dir.Path(), &error));
    EXPECT_NE(error.find("flash.bin"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(flash));
}

TEST_F(PersistenceTest, DirectoriesInPlaceOfFilesAreOneLineErrors) {
    for (const char* name : {"machine.json", "keys/0/cid.bin", "keys/0/ram.bin"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        MachineWithKey(dir, SmallKey());
        fs::remove(dir.Path() / name);
        fs::create_directory(dir.Path() / name);
        std::string error;
        EXPECT_FALSE(SimMachine::Load(dir.Path(), &error));
        EXPECT_NE(error.find(fs::path(name).filename().string()), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST_F(PersistenceTest, AKeyKeepsItsCdromUnitAfterItsDiskUnit) {
    TempDir dir;
    KeyOptions options = SmallKey();
    options.layout = LayoutRequest{2, 4, 12, 0, std::nullopt};
    options.cdromLast = true;
    MachineWithKey(dir, options);
    std::string error;
    const auto loaded = SimMachine::Load(dir.Path(), &error);
    ASSERT_TRUE(loaded) << error;
    ASSERT_TRUE(loaded->Replug());  // the units are derived afresh
    const auto letters = loaded->LettersOf(0);
    ASSERT_EQ(letters.size(), 2u);
    EXPECT_EQ(loaded->UnitKindAt(letters[0]), UnitKind::Disk);
    EXPECT_EQ(loaded->UnitKindAt(letters[1]), UnitKind::CdRom);
}

TEST_F(PersistenceTest, ValuesOutOfRangeAreRefusedNotNarrowed) {
    TempDir dir;
    MachineWithKey(dir, SmallKey());
    std::ifstream in(dir.Path() / "machine.json");
    const nlohmann::json good = nlohmann::json::parse(in);
    const std::vector<std::pair<std::string, nlohmann::json>> bad = {
        {"/keys/0/size_mb", -16},
        {"/keys/0/size_mb", 4294967312ull},  // 2^32 + 16: narrows to 16
        {"/keys/0/size_mb", 16.5},
        {"/keys/0/capacity_mb", 17},
        {"/privilege", 7},
        {"/os/major", -1},
        {"/debug_switch", 4294967296ull},
        {"/keys/0/letters", nlohmann::json::array({"Z"})},
        {"/keys/0/serial", std::string(31, 'S')},
        {"/keys/0/controller/units", nlohmann::json::array({"tape"})},
        {"/keys/0/cdrom_last", "yes"},
    };
    for (const auto& [pointer, value] : bad) {
        SCOPED_TRACE(pointer + " = " + value.dump());
        nlohmann::json j = good;
        j[nlohmann::json::json_pointer(pointer)] = value;
        std::ofstream(dir.Path() / "machine.json") << j.dump();
        std::string error;
        EXPECT_FALSE(SimMachine::Load(dir.Path(), &error));
        EXPECT_FALSE(error.empty());
    }
    std::ofstream(dir.Path() / "machine.json") << good.dump();
    std::string error;
    EXPECT_TRUE(SimMachine::Load(dir.Path(), &error)) << error;
}

std::string FileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A damaged machine.lock or machine.json is an error that names the file, and nothing is written
// over it: the machine must never load as empty and then save that, dropping every key.
TEST_F(PersistenceTest, DamagedLockOrMachineFileIsNamedAndNothingIsWritten) {
    TempDir dir;
    MachineWithKey(dir, SmallKey());
    const fs::path json = dir.Path() / "machine.json";
    const fs::path lock = dir.Path() / "machine.lock";
    const std::string saved = FileText(json);
    const std::string goodLock = FileText(lock);
    std::string error;
    const std::string damagedLocks[] = {std::string(8, '\xFF'), "bad", std::string(12, '\0'),
                                        std::string(7, '\x40') + '\x7F'};
    for (const std::string& damaged : damagedLocks) {
        SCOPED_TRACE(testing::PrintToString(damaged));
        std::ofstream(lock, std::ios::binary | std::ios::trunc) << damaged;
        error.clear();
        EXPECT_FALSE(SimMachine::Load(dir.Path(), &error));
        EXPECT_NE(error.find("machine.lock"), std::string::npos) << error;
        EXPECT_EQ(FileText(json), saved);
        EXPECT_EQ(FileText(lock), damaged);
    }
    std::ofstream(lock, std::ios::binary | std::ios::trunc) << goodLock;

    std::ofstream(json, std::ios::trunc) << "{not json";
    error.clear();
    EXPECT_FALSE(SimMachine::Load(dir.Path(), &error));
    EXPECT_NE(error.find("machine.json"), std::string::npos) << error;
    EXPECT_EQ(FileText(json), "{not json");

    // Mended, the machine holds its one key as before.
    std::ofstream(json, std::ios::trunc) << saved;
    auto again = SimMachine::Load(dir.Path(), &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->KeyCount(), 1);
}

// A new machine takes a new or an empty folder only, and keeps it and its files to its user.
TEST_F(PersistenceTest, NewMachineNeedsAnEmptyFolderAndIsPrivate) {
    TempDir dir;
    std::string error;
    fs::create_directories(dir.Path() / "home");
    std::ofstream(dir.Path() / "home/notes.txt") << "mine";
    EXPECT_FALSE(SimMachine::Create(dir.Path() / "home", &error));
    EXPECT_NE(error.find("not empty"), std::string::npos) << error;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() / "home"), fs::directory_iterator()),
              1);
    std::ofstream(dir.Path() / "file") << "x";
    EXPECT_FALSE(SimMachine::Create(dir.Path() / "file", &error));

    const mode_t oldMask = ::umask(0);  // whatever the umask, the machine is private
    fs::create_directories(dir.Path() / "empty");
    {
        auto m = SimMachine::Create(dir.Path() / "empty", &error);
        ASSERT_TRUE(m) << error;
        ASSERT_EQ(m->AddKey(SmallKey(), &error), 0) << error;
        auto fresh = SimMachine::Create(dir.Path() / "new/machine", &error);
        ASSERT_TRUE(fresh) << error;
    }
    ::umask(oldMask);
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    };
    for (const char* folder : {"empty", "empty/keys", "empty/keys/0", "new/machine"}) {
        EXPECT_EQ(mode(dir.Path() / folder), 0700u) << folder;
    }
    for (const char* file : {"empty/machine.json", "empty/machine.lock", "empty/keys/0/flash.bin",
                             "empty/keys/0/cid.bin", "new/machine/machine.json"}) {
        EXPECT_EQ(mode(dir.Path() / file), 0600u) << file;
    }
}

TEST_F(PersistenceTest, StrayTemporaryFilesAreRemovedAtTheNextStart) {
    TempDir dir;
    MachineWithKey(dir, SmallKey());
    std::ofstream(dir.Path() / "machine.json.tmp") << "half";
    std::ofstream(dir.Path() / "keys/0/cid.bin.tmp") << "half";
    std::string error;
    ASSERT_TRUE(SimMachine::Load(dir.Path(), &error)) << error;
    EXPECT_FALSE(fs::exists(dir.Path() / "machine.json.tmp"));
    EXPECT_FALSE(fs::exists(dir.Path() / "keys/0/cid.bin.tmp"));
}

// Two processes on one machine directory, as two machines loaded from it in one process: each
// sees the other's change at its next command, and neither undoes the other's.
TEST_F(PersistenceTest, TwoMachinesOnOneDirectorySeeEachOthersChanges) {
    TempDir dir;
    const auto [a, b] = TwoMachinesOnOneKey(dir);
    ASSERT_TRUE(a && b);
    auto send = [](const std::shared_ptr<SimMachine>& m, const Cdb& cdb,
                   platform::DataDirection direction, std::vector<uint8_t> data) {
        platform::Install(m);
        if (direction == platform::DataDirection::Out) {
            return Out('D', cdb, std::move(data));
        }
        return In('D', cdb, data.size());
    };
    const Cdb readWpro = Vendor(0xF0, 0x10, {{11, 2}});
    const Cdb writeWpro = Vendor(0xF1, 0x10, {{11, 2}});
    // A reads the WPRO area (as an application would keep it), B changes it.
    const Reply first = send(a, readWpro, platform::DataDirection::In, std::vector<uint8_t>(1024));
    ASSERT_TRUE(Good(first));
    std::vector<uint8_t> changed = first.data;
    changed[600] = 0xB1;
    ASSERT_TRUE(Good(send(b, writeWpro, platform::DataDirection::Out, changed)));
    // A's next command sees B's change: no stale block.
    const Reply seen = send(a, readWpro, platform::DataDirection::In, std::vector<uint8_t>(1024));
    EXPECT_EQ(seen.data[600], 0xB1);
    EXPECT_EQ(a->ReadBlock(0, Block::Wpro)[600], 0xB1);
    // A changes another byte; B's change stays: no lost change.
    std::vector<uint8_t> again = seen.data;
    again[601] = 0xA2;
    ASSERT_TRUE(Good(send(a, writeWpro, platform::DataDirection::Out, again)));
    EXPECT_EQ(b->ReadBlock(0, Block::Wpro)[600], 0xB1);
    EXPECT_EQ(b->ReadBlock(0, Block::Wpro)[601], 0xA2);
    // A login through B opens the area for A; its switched unit tells A once.
    ASSERT_TRUE(Good(send(b, Vendor(0xF1, 0x11, {{11, 2}}), platform::DataDirection::Out,
                          std::vector<uint8_t>(1024))));
    EXPECT_TRUE(a->LoggedIn(0));
    platform::Install(a);
    EXPECT_TRUE(UnitAttention('D'));
    EXPECT_TRUE(Good(NoData('D', Addressed(0x00, 0, 0))));
    // A volume lock holds for both: B cannot lock what A holds until A lets it go.
    platform::Install(a);
    auto locked = platform::CurrentSystem().GetVolumes().Open('D');
    ASSERT_TRUE(locked && locked->LockVolume());
    platform::Install(b);
    auto other = platform::CurrentSystem().GetVolumes().Open('D');
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->LockVolume());
    EXPECT_TRUE(locked->UnlockVolume());
    EXPECT_TRUE(other->LockVolume());
    EXPECT_TRUE(other->UnlockVolume());
    locked.reset();
    other.reset();
    // A replug through A leaves B's open handle stale, as a re-plugged device would.
    platform::Install(b);
    auto handle = platform::CurrentSystem().GetVolumes().Open('D');
    ASSERT_TRUE(handle);
    ASSERT_TRUE(a->Replug());
    std::vector<uint8_t> buffer(512);
    platform::PassThroughRequest request;
    request.cdb = Vendor(0xF0, 0x06, {{11, 1}});
    request.direction = platform::DataDirection::In;
    request.data = buffer;
    EXPECT_FALSE(handle->PassThrough(request).systemOk);
    EXPECT_FALSE(b->LoggedIn(0));
    platform::Install(nullptr);
}

// Fault rules live in the machine: a rule added by one process counts the matching commands of
// every process, fires on the nth whoever sends it, and survives a reload with every field.
TEST_F(PersistenceTest, FaultRulesAndTheirCountsAreSharedByEveryProcess) {
    TempDir dir;
    const auto [a, b] = TwoMachinesOnOneKey(dir);
    ASSERT_TRUE(a && b);
    const Cdb flash = Vendor(0xF0, 0x06, {{11, 1}});
    FaultRule third = FaultRule::ForCommand(0xF0, 0x06, FaultRule::Action::CheckCondition, 3);
    third.key = 0;
    FaultRule elsewhere = FaultRule::ForCommand(0xF0, 0x06, FaultRule::Action::SystemError, 1);
    elsewhere.letter = 'W';  // no unit there: never counts
    FaultRule stall = FaultRule::ForHubDescriptor(0xC1, FaultRule::Action::Stall, 7);
    stall.every = true;
    stall.stallMs = 250;
    a->AddFault(third);
    a->AddFault(elsewhere);
    a->AddFault(stall);
    EXPECT_TRUE(Good(SendTo(*a, 'D', flash, DataDirection::In, 512)));
    EXPECT_TRUE(Good(SendTo(*b, 'D', flash, DataDirection::In, 512)));
    EXPECT_TRUE(CheckCondition(SendTo(*a, 'D', flash, DataDirection::In, 512), 0x03, 0x11, 0));
    EXPECT_TRUE(Good(SendTo(*b, 'D', flash, DataDirection::In, 512)));

    std::string error;
    const auto reloaded = SimMachine::Load(dir.Path(), &error);
    ASSERT_TRUE(reloaded) << error;
    const auto faults = reloaded->Faults();
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0].matches, 3u);
    EXPECT_TRUE(faults[0].fired);
    EXPECT_EQ(faults[0].rule.key, std::optional<size_t>(0));
    EXPECT_EQ(faults[0].rule.pattern, third.pattern);
    EXPECT_EQ(faults[0].rule.mask, third.mask);
    EXPECT_EQ(faults[1].matches, 0u);
    EXPECT_FALSE(faults[1].fired);
    EXPECT_EQ(faults[1].rule.letter, 'W');
    EXPECT_EQ(faults[1].rule.action, FaultRule::Action::SystemError);
    EXPECT_TRUE(faults[2].rule.hubRequest);
    EXPECT_TRUE(faults[2].rule.every);
    EXPECT_EQ(faults[2].rule.nth, 7u);
    EXPECT_EQ(faults[2].rule.stallMs, 250u);
    EXPECT_EQ(faults[2].rule.action, FaultRule::Action::Stall);
    EXPECT_EQ(reloaded->Describe()["faults"][0]["command"], "F0:06");
    EXPECT_EQ(reloaded->Describe()["faults"][2]["hub_request"], "C1");

    b->ClearFaults();
    EXPECT_TRUE(a->Faults().empty());
    EXPECT_TRUE(Good(SendTo(*a, 'D', flash, DataDirection::In, 512)));
    platform::Install(nullptr);
}

// A stalled command holds its sender only: the machine stays free, so another process sees that
// the rule fired while the command has not reached the key yet. It then runs once, traced once.
TEST_F(PersistenceTest, AStalledCommandWaitsWithTheMachineFree) {
    TempDir dir;
    const auto [a, b] = TwoMachinesOnOneKey(dir);
    ASSERT_TRUE(a && b);
    FaultRule stall = FaultRule::ForCommand(0x2A, 0, FaultRule::Action::Stall, 1);
    stall.mask[1] = 0;
    stall.stallMs = 3000;
    FaultRule counter = FaultRule::ForCommand(0x2A, 0, FaultRule::Action::CheckCondition, 100);
    counter.mask[1] = 0;
    a->AddFault(stall);
    a->AddFault(counter);
    a->ClearTrace();
    const std::vector<uint8_t> written(512, 0x5C);
    std::atomic<bool> done = false;
    Reply reply;
    std::thread sender([&] {
        reply = SendTo(*a, 'D', Addressed(0x2A, 4, 1), DataDirection::Out, 0, written);
        done = true;
    });
    bool fired = false;
    while (!fired && !done) {
        fired = b->Faults().at(0).fired;
        if (!fired) {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(fired);
    EXPECT_NE(b->ReadUnit('D', 4 * 512, 512), written);  // not yet at the key
    EXPECT_FALSE(done);
    sender.join();
    EXPECT_TRUE(Good(reply));
    EXPECT_EQ(b->ReadUnit('D', 4 * 512, 512), written);
    EXPECT_EQ(b->Faults().at(1).matches, 1u);  // the rules saw it once
    const auto trace = a->Trace();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const TraceEntry& t) { return t.cdb[0] == 0x2A; }),
              1);
    platform::Install(nullptr);
}

// Busy threads of one process pass the directory's lock among themselves; another process still
// gets its turn, and what it changed is seen by the busy process's next command.
TEST_F(PersistenceTest, BusyThreadsOfOneProcessLetAnotherInAndSeeItsChange) {
    TempDir dir;
    const auto [a, b] = TwoMachinesOnOneKey(dir);
    ASSERT_TRUE(a && b);
    const Cdb readWpro = Vendor(0xF0, 0x10, {{11, 2}});
    using platform::DataDirection;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> sent{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
        busy.emplace_back([&] {
            while (!stop.load()) {
                failures += Good(SendTo(*a, 'D', readWpro, DataDirection::In, 1024)) ? 0 : 1;
                ++sent;
            }
        });
    }
    while (sent.load() < 200) {
        std::this_thread::yield();
    }
    const std::vector<uint8_t> changed(1024, 0x5D);
    const Reply written =
        SendTo(*b, 'D', Vendor(0xF1, 0x10, {{11, 2}}), DataDirection::Out, 0, changed);
    const Reply seen = SendTo(*a, 'D', readWpro, DataDirection::In, 1024);
    stop = true;
    for (auto& thread : busy) {
        thread.join();
    }
    EXPECT_TRUE(Good(written));
    EXPECT_TRUE(Good(seen));
    EXPECT_EQ(seen.data, changed);
    EXPECT_EQ(failures.load(), 0);
}

#endif

TEST_F(PersistenceTest, FailedSaveIsReportedAndTheChangeIsNotKept) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no per-process file-size limit to make a save fail";
#else
    TempDir dir;
    MachineWithKey(dir, SmallKey());
    std::string error;
    auto m = SimMachine::Load(dir.Path(), &error);
    ASSERT_TRUE(m) << error;
    platform::Install(m);
    const Cdb writeWpro = Vendor(0xF1, 0x10, {{11, 2}});
    {
        // machine.json is larger than this limit: its save fails.
        FileSizeLimit limit(64);
        EXPECT_FALSE(m->Replug());
        EXPECT_FALSE(m->LastError().empty());
        EXPECT_TRUE(CheckCondition(Out('D', writeWpro, std::vector<uint8_t>(1024, 0x4D)), 0x03,
                                   0x0C, 0x00));
    }
    // The change that could not be saved is gone; the machine works again.
    EXPECT_NE(m->ReadBlock(0, Block::Wpro)[100], 0x4D);
    EXPECT_TRUE(Good(Out('D', writeWpro, std::vector<uint8_t>(1024, 0x4E))));
    EXPECT_TRUE(m->LastError().empty());
    auto fresh = SimMachine::Load(dir.Path(), &error);
    ASSERT_TRUE(fresh) << error;
    EXPECT_EQ(fresh->ReadBlock(0, Block::Wpro)[100], 0x4E);
#endif
}

TEST_F(PersistenceTest, ExportIsSparseAndUnchangedBlockFilesAreNotRewritten) {
    TempDir dir;
    KeyOptions o = SmallKey();
    o.sizeMb = 2048;
    MachineWithKey(dir, o);
    std::string error;
    auto m = SimMachine::Load(dir.Path(), &error);
    ASSERT_TRUE(m) << error;
    platform::Install(m);
    ASSERT_TRUE(Good(Out('D', Addressed(0x2A, 4096, 1), std::vector<uint8_t>(512, 0x61))));
    const fs::path image = dir.Path() / "unit.img";
    ASSERT_TRUE(m->ExportUnit('D', image, &error)) << error;
    EXPECT_EQ(fs::file_size(image), 2048ull * 1024 * 1024);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4ull * 1024 * 1024);
#endif
    std::ifstream in(image, std::ios::binary);
    in.seekg(4096 * 512);
    EXPECT_EQ(in.get(), 0x61);

#ifndef _WIN32
    // A WPRO write rewrites wpro.bin only: the other block files keep their inode (which
    // Windows' stat does not tell).
    const auto inode = [&](const char* name) {
        struct stat s {};
        ::stat((dir.Path() / "keys/0" / name).c_str(), &s);
        return s.st_ino;
    };
    const auto cidBefore = inode("cid.bin");
    const auto ramBefore = inode("ram.bin");
    const auto wproBefore = inode("wpro.bin");
    ASSERT_TRUE(Good(Out('D', Vendor(0xF1, 0x10, {{11, 2}}), std::vector<uint8_t>(1024, 7))));
    EXPECT_EQ(inode("cid.bin"), cidBefore);
    EXPECT_EQ(inode("ram.bin"), ramBefore);
    EXPECT_NE(inode("wpro.bin"), wproBefore);
#endif
}

TEST_F(PersistenceTest, TraceFileGetsOneLinePerCommand) {
    TempDir dir;
    MachineWithKey(dir, SmallKey());
    const fs::path traceFile = dir.Path() / "trace.txt";
#ifdef _WIN32
    _putenv_s("QUORVAN_SIM_TRACE", traceFile.string().c_str());
#else
    ::setenv("QUORVAN_SIM_TRACE", traceFile.c_str(), 1);
#endif
    std::string error;
    auto m = SimMachine::Load(dir.Path(), &error);
#ifdef _WIN32
    _putenv_s("QUORVAN_SIM_TRACE", "");
#else
    ::unsetenv("QUORVAN_SIM_TRACE");
#endif
    ASSERT_TRUE(m) << error;
    platform::Install(m);
    In('D', Vendor(0xF0, 0x06, {{11, 1}}), 512);
    NoData('D', Vendor(0xC5, 0));
    std::ifstream in(traceFile);
    std::string one, two, three;
    std::getline(in, one);
    std::getline(in, two);
    EXPECT_FALSE(std::getline(in, three));
    EXPECT_EQ(one, "key 0 lun 0 cdb F0060000000000000000000100000000 length 512 status good")
        << one;
    EXPECT_EQ(two,
              "key 0 lun 0 cdb C5000000000000000000000000000000 length 0 status "
              "check-condition 5/20/00");
}

TEST_F(PersistenceTest, AFlashFileThatCannotBeWrittenFailsTheCommand) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no per-process file-size limit to make a write fail";
#else
    TempDir dir;
    std::string error;
    auto m = SimMachine::Create(dir.Path(), &error);
    ASSERT_TRUE(m) << error;
    platform::Install(m);
    KeyOptions o;
    o.model = "3257EN";
    o.sizeMb = 16;
    o.layout = LayoutRequest{0, 0, 0, 0, 1};  // the public unit D from sector 0, 1 MB hidden
    ASSERT_EQ(m->AddKey(o, &error), 0) << error;
    const std::vector<uint8_t> data(512, 0x5A);
    constexpr uint32_t kBeyond = 4096;  // sector at 2 MiB, past the limit below
    {
        FileSizeLimit limit(1 << 20);
        EXPECT_TRUE(Good(Out('D', Addressed(0x2A, 0, 1), data)));
        EXPECT_TRUE(CheckCondition(Out('D', Addressed(0x2A, kBeyond, 1), data), 0x03, 0x0C, 0));
        EXPECT_FALSE(m->WriteFlash(0, kBeyond, data));
        // The hidden area lies at the end of the flash, past the limit too.
        EXPECT_TRUE(CheckCondition(Out('D', Addressed(0xD4, 0, 1), data), 0x03, 0x0C, 0));
    }
    EXPECT_TRUE(Good(Out('D', Addressed(0x2A, kBeyond, 1), data)));
    EXPECT_EQ(m->ReadFlash(0, kBeyond, 1), data);
#endif
}

// ---------------------------------------------------------------------------------------------
// Faults and trace

class FaultTest : public SimTest {};

TEST_F(FaultTest, NthMatchFailsWithMediumError) {
    Add(Model("3257EN"));
    machine->AddFault(FaultRule::ForCommand(0xF0, 0x06, FaultRule::Action::CheckCondition, 2));
    const Cdb flash = Vendor(0xF0, 0x06, {{11, 1}});
    EXPECT_TRUE(Good(In('D', Vendor(0xF0, 0x03, {{11, 1}}), 512)));  // does not match
    EXPECT_TRUE(Good(In('D', flash, 512)));
    EXPECT_TRUE(CheckCondition(In('D', flash, 512), 0x03, 0x11, 0x00));
    EXPECT_TRUE(Good(In('D', flash, 512)));
    machine->ClearFaults();
    FaultRule every = FaultRule::ForCommand(0xF0, 0x06, FaultRule::Action::SystemError, 0);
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
    r.pattern[0] = 0x2A;
    r.mask[0] = 0xFF;
    r.pattern[5] = 0x20;  // WRITE(10) at a block address ending in 0x20
    r.mask[5] = 0xFF;
    r.letter = 'D';
    r.nth = 0;
    machine->AddFault(r);
    std::vector<uint8_t> block(2048, 1);
    EXPECT_TRUE(Good(Out('D', Addressed(0x2A, 0, 1), block)));
    EXPECT_TRUE(CheckCondition(Out('D', Addressed(0x2A, 32, 1), block), 0x03, 0x11, 0));
    std::vector<uint8_t> sector(512, 1);
    EXPECT_TRUE(Good(Out('E', Addressed(0x2A, 32, 1), sector)));  // other letter
}

TEST_F(FaultTest, UnplugBeforeTheCommand) {
    Add(Model("3257EN"));
    machine->AddFault(FaultRule::ForCommand(0xF0, 0x10, FaultRule::Action::Unplug, 1));
    const Reply r = In('D', Vendor(0xF0, 0x10, {{11, 2}}), 1024);
    EXPECT_FALSE(r.outcome.systemOk);
    EXPECT_EQ(r.data, std::vector<uint8_t>(1024, 0xEE));
    EXPECT_TRUE(machine->LettersOf(0).empty());
    EXPECT_FALSE(In('D', Vendor(0xF0, 0x10, {{11, 2}}), 1024).opened);
}

TEST_F(FaultTest, ShortAndGarbledAnswers) {
    Add(Model("3257EN"));
    const Cdb par = Vendor(0xF0, 0x2A, {{11, 1}});
    const Reply clean = In('D', par, 512);
    machine->AddFault(FaultRule::ForCommand(0xF0, 0x2A, FaultRule::Action::ShortRead, 1));
    machine->AddFault(FaultRule::ForCommand(0xF0, 0x2A, FaultRule::Action::Garble, 2));
    const Reply shortRead = In('D', par, 512);
    ASSERT_TRUE(Good(shortRead));
    EXPECT_EQ(shortRead.outcome.bytesTransferred, 256u);
    EXPECT_TRUE(std::equal(clean.data.begin(), clean.data.begin() + 256, shortRead.data.begin()));
    EXPECT_EQ(shortRead.data[300], 0xEE);
    const Reply garbled = In('D', par, 512);
    ASSERT_TRUE(Good(garbled));
    for (size_t i = 0; i < 512; ++i) {
        ASSERT_EQ(garbled.data[i], static_cast<uint8_t>(~clean.data[i])) << i;
    }
}

TEST_F(FaultTest, TraceRecordsCommandsWithOutcomes) {
    Add(Model("3257EN"));
    machine->ClearTrace();
    In('D', Vendor(0xF0, 0x06, {{11, 1}}), 512);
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
            EXPECT_TRUE(Good(Out('D', Addressed(0x2A, i, 1), block)));
        }
    });
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(Good(In('E', Vendor(0xF0, 0x06, {{11, 1}}), 512)));
    }
    writer.join();
    EXPECT_EQ(machine->Trace().size(), 400u);
    EXPECT_EQ(machine->ReadUnit('D', 199 * 2048, 1), std::vector<uint8_t>{0x42});
}

}  // namespace
}  // namespace quorvan::sim::test
