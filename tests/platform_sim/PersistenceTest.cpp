// SPDX-License-Identifier: GPL-3.0-or-later
// A persistent machine: machine.json and the block files round trip, bad files are named, several
// processes share one directory (its lock, the revision, fault rules and their counts), saves that
// fail, the trace file and sparse exports.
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
        ASSERT_TRUE(Good(Out('D', Addressed(kWrite10, 7, 1), block)));
        std::vector<uint8_t> hidden(512, 0xB2);
        ASSERT_TRUE(Good(Out('D', Addressed(kHiddenWrite, 5, 1), hidden)));
        ASSERT_TRUE(Good(Out('D', Vendor(late::kOpen, {{11, 2}}), std::vector<uint8_t>(1024))));
        // A block write is saved as it happens.
        std::vector<uint8_t> wpro(1024, 0x3C);
        ASSERT_TRUE(Good(Out('D', Vendor(late::kWriteWpro, {{11, 2}}), wpro)));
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
    const Reply block = In('D', Addressed(kRead10, 7, 1), 2048);
    ASSERT_TRUE(Good(block));
    EXPECT_EQ(block.data, std::vector<uint8_t>(2048, 0xA1));
    const Reply hidden = In('D', Addressed(kHiddenRead, 5, 1), 512);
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
    const Cdb readWpro = Vendor(late::kReadWpro, {{11, 2}});
    const Cdb writeWpro = Vendor(late::kWriteWpro, {{11, 2}});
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
    ASSERT_TRUE(Good(send(b, Vendor(late::kOpen, {{11, 2}}), platform::DataDirection::Out,
                          std::vector<uint8_t>(1024))));
    EXPECT_TRUE(a->LoggedIn(0));
    platform::Install(a);
    EXPECT_TRUE(UnitAttention('D'));
    EXPECT_TRUE(Good(NoData('D', Addressed(kTestUnitReady, 0, 0))));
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
    request.cdb = Vendor(late::kReadFlash, {{11, 1}});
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
    const Cdb flash = Vendor(late::kReadFlash, {{11, 1}});
    FaultRule third = CommandRule(late::kReadFlash, FaultRule::Action::CheckCondition, 3);
    third.key = 0;
    FaultRule elsewhere = CommandRule(late::kReadFlash, FaultRule::Action::SystemError, 1);
    elsewhere.letter = 'W';  // no unit there: never counts
    FaultRule stall = FaultRule::ForHubDescriptor(kOpenDescriptor, FaultRule::Action::Stall, 7);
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
    FaultRule stall = FaultRule::ForCommand(kWrite10, 0, FaultRule::Action::Stall, 1);
    stall.mask[1] = 0;
    stall.stallMs = 3000;
    FaultRule counter = FaultRule::ForCommand(kWrite10, 0, FaultRule::Action::CheckCondition, 100);
    counter.mask[1] = 0;
    a->AddFault(stall);
    a->AddFault(counter);
    a->ClearTrace();
    const std::vector<uint8_t> written(512, 0x5C);
    std::atomic<bool> done = false;
    Reply reply;
    std::thread sender([&] {
        reply = SendTo(*a, 'D', Addressed(kWrite10, 4, 1), DataDirection::Out, 0, written);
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
                            [](const TraceEntry& t) { return t.cdb[0] == kWrite10; }),
              1);
    platform::Install(nullptr);
}

// Busy threads of one process pass the directory's lock among themselves; another process still
// gets its turn, and what it changed is seen by the busy process's next command.
TEST_F(PersistenceTest, BusyThreadsOfOneProcessLetAnotherInAndSeeItsChange) {
    TempDir dir;
    const auto [a, b] = TwoMachinesOnOneKey(dir);
    ASSERT_TRUE(a && b);
    const Cdb readWpro = Vendor(late::kReadWpro, {{11, 2}});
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
        SendTo(*b, 'D', Vendor(late::kWriteWpro, {{11, 2}}), DataDirection::Out, 0, changed);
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
    const Cdb writeWpro = Vendor(late::kWriteWpro, {{11, 2}});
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
    ASSERT_TRUE(Good(Out('D', Addressed(kWrite10, 4096, 1), std::vector<uint8_t>(512, 0x61))));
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
    ASSERT_TRUE(Good(Out('D', Vendor(late::kWriteWpro, {{11, 2}}), std::vector<uint8_t>(1024, 7))));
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
    In('D', Vendor(late::kReadFlash, {{11, 1}}), 512);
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
        EXPECT_TRUE(Good(Out('D', Addressed(kWrite10, 0, 1), data)));
        EXPECT_TRUE(CheckCondition(Out('D', Addressed(kWrite10, kBeyond, 1), data), 0x03, 0x0C, 0));
        EXPECT_FALSE(m->WriteFlash(0, kBeyond, data));
        // The hidden area lies at the end of the flash, past the limit too.
        EXPECT_TRUE(CheckCondition(Out('D', Addressed(kHiddenWrite, 0, 1), data), 0x03, 0x0C, 0));
    }
    EXPECT_TRUE(Good(Out('D', Addressed(kWrite10, kBeyond, 1), data)));
    EXPECT_EQ(m->ReadFlash(0, kBeyond, 1), data);
#endif
}

}  // namespace
}  // namespace quorvan::sim::test
