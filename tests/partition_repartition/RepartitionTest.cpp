// SPDX-License-Identifier: GPL-3.0-or-later
// SetDiskCurrentMode against simulated keys of every controller group: all six modes read back
// through the status query after a re-plug exactly as the size arithmetic gives and every volume
// passes fsck.fat; the pauses, progress posts and log lines; every result code; and a fault in
// each command of a repartition in turn leaving the key as the failure table says, with the
// hidden area and every sector outside the written structures untouched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "ImageSectors.h"
#include "device/DiskInfo.h"
#include "library/Operations.h"
#include "partition/FatGeometry.h"
#include "partition/Repartition.h"
#include "platform/RecordingWindows.h"
#include "platform/sim/SimMachine.h"
#include "security/PasswordDigest.h"

namespace quorvan::partition {
namespace {

using partition::testing::FsckFat;
using partition::testing::RunTool;
using partition::testing::ScratchDir;

constexpr uint32_t kMb = 2048;  // sectors
constexpr platform::WindowHandle kWindow = 0x1234;

struct Model {
    const char* text;
    Generation generation;
};
void PrintTo(const Model& model, std::ostream* out) {
    *out << model.text;
}

const Model kModels[] = {
    {"SM3252", Generation::First},   // first generation
    {"SM3255", Generation::Second},  // ChipType 9 to 15
    {"3257EN", Generation::Second},  // 16 to 23, closing command F1 F0
    {"3260AA", Generation::Second},  // 24 to 27, closing command F1 F4
    {"3255AB", Generation::Second},  // 17: the apply step sends a code image
};

struct Status {
    int32_t mode = -1;
    uint32_t total = 0, publicArea = 0, security = 0, cdrom = 0, hidden = 0;
};

Status Query(char letter) {
    Status s;
    uint8_t writeProtect = 0;
    s.mode = GetPartitionInfo(&s.total, &s.publicArea, &s.security, &s.cdrom, &s.hidden,
                              &writeProtect, letter);
    return s;
}

struct Request {
    uint32_t publicArea, security, cdrom, hidden;
};

class RepartitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_machine = sim::SimMachine::CreateInMemory();
        platform::Install(m_machine);
        device::ResetLibraryState();
        m_windows = dynamic_cast<platform::RecordingWindows*>(&m_machine->GetWindows());
        ASSERT_NE(m_windows, nullptr);
    }
    void TearDown() override { platform::Install(nullptr); }

    int AddKey(const std::string& model, uint32_t sizeMb) {
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = sizeMb;
        std::string error;
        const int key = m_machine->AddKey(options, &error);
        EXPECT_GE(key, 0) << error;
        return key;
    }
    // The key's first letter: its first unit, which the temporary layout's plain disk keeps
    // (the partition page passes the letter of the entry's first unit too).
    char Letter(int key) const {
        const auto letters = m_machine->LettersOf(key);
        return letters.empty() ? 0 : letters.front();
    }
    // The letter of the key's first disk unit (the public area), or of its CD-ROM unit.
    char UnitLetter(int key, sim::UnitKind kind) const {
        for (char letter : m_machine->LettersOf(key)) {
            if (m_machine->UnitKindAt(letter) == kind) {
                return letter;
            }
        }
        return 0;
    }
    uint32_t Total(int key) const { return Query(Letter(key)).total; }

    std::shared_ptr<sim::SimMachine> m_machine;
    platform::RecordingWindows* m_windows = nullptr;
};

// What the status query reports for a layout that the size arithmetic gave: the table of the
// status query applied to the written fields.
Status ExpectedStatus(Generation generation, int32_t mode, uint32_t total, const AreaSizes& a) {
    Status s;
    s.mode = mode;
    s.total = total;
    s.hidden = a.hidden;
    switch (mode) {
        case 0:
            s.publicArea = a.avail;
            break;
        case 1:
            // The security area is what the public area leaves (on the first generation the
            // formatted volume is aligned below that).
            s.publicArea = a.publicArea;
            s.security = a.avail - a.publicArea;
            break;
        case 2:
        case 5:
            s.publicArea = a.publicArea;
            s.cdrom = a.indLun;
            break;
        case 3:
        case 4:
            s.publicArea = a.publicArea;
            s.security = a.security;
            s.cdrom = a.indLun;
            break;
    }
    (void)generation;
    return s;
}

void ExpectStatus(const Status& got, const Status& want) {
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.total, want.total);
    EXPECT_EQ(got.publicArea, want.publicArea);
    EXPECT_EQ(got.security, want.security);
    EXPECT_EQ(got.cdrom, want.cdrom);
    EXPECT_EQ(got.hidden, want.hidden);
}

using SectorReader = std::function<std::vector<uint8_t>(uint64_t sector, uint32_t count)>;

// Lays the structures of the volume of an area (read through `read`, area-relative sectors) into
// a partition image of the volume's size, checks it with fsck.fat, stores a file in it with
// mtools, reads the file back and checks again.
void ExpectSoundVolume(const SectorReader& read, uint32_t areaSectors, const std::string& what) {
    SCOPED_TRACE(what);
    const auto layout = ComputeFatGeometry(areaSectors, kRepartitionSpt);
    ASSERT_TRUE(layout.geometry);
    const FatGeometry& g = *layout.geometry;
    ScratchDir dir;
    const auto image = dir.Path() / "part.img";
    {
        const std::vector<uint8_t> structures =
            read(g.PartitionStart(), g.StructureEnd() - g.PartitionStart());
        ASSERT_EQ(structures.size(), size_t{g.StructureEnd() - g.PartitionStart()} * 512);
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(structures.data()),
                  static_cast<std::streamsize>(structures.size()));
    }
    std::filesystem::resize_file(image, uint64_t{g.partitionSectors} * 512);
    const auto check = RunTool(FsckFat() + " -n " + image.string());
    EXPECT_EQ(check.status, 0) << check.output;

    std::vector<uint8_t> content(
        std::min<size_t>(50000, g.dataClusters * g.sectorsPerCluster * 512 / 2));
    std::mt19937 random(areaSectors);
    for (uint8_t& b : content) {
        b = static_cast<uint8_t>(random());
    }
    std::ofstream(dir.Path() / "in.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    auto copy = RunTool("mcopy -i " + image.string() + " " + (dir.Path() / "in.bin").string() +
                        " ::/F.BIN && mcopy -i " + image.string() + " ::/F.BIN " +
                        (dir.Path() / "out.bin").string());
    ASSERT_EQ(copy.status, 0) << copy.output;
    std::ifstream in(dir.Path() / "out.bin", std::ios::binary);
    EXPECT_TRUE(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) == content);
    const auto recheck = RunTool(FsckFat() + " -n " + image.string());
    EXPECT_EQ(recheck.status, 0) << recheck.output;
}

class EveryModel : public RepartitionTest, public ::testing::WithParamInterface<Model> {};

TEST_P(EveryModel, LaysOutEveryModeAsTheSizeArithmeticGives) {
    const Model model = GetParam();
    const int key = AddKey(model.text, 64);
    const uint32_t total = Total(key);
    ASSERT_EQ(total, 64 * kMb);
    const Request request{20 * kMb, 10 * kMb, 8 * kMb, 3000};
    for (int32_t mode = 0; mode <= 5; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_EQ(SetDiskCurrentMode(request.publicArea, request.security, request.cdrom,
                                     request.hidden, mode, Letter(key), kWindow),
                  kSetModeOk);
        m_machine->Replug();
        const AreaSizes sizes = *ComputeAreaSizes(model.generation, mode, total, request.publicArea,
                                                  request.security, request.cdrom, request.hidden);
        ExpectStatus(Query(Letter(key)), ExpectedStatus(model.generation, mode, total, sizes));

        for (const FormatStep& step : FormattingPlan(model.generation, mode, sizes)) {
            // Public and CD-ROM volumes as the host reads their unit after the re-plug; the
            // others (closed security area, mode 3's front space) straight from the flash.
            char letter = 0;
            if (step.kind == AreaKind::Public && mode != 1 && mode != 4) {
                letter = UnitLetter(key, sim::UnitKind::Disk);
            } else if (step.kind == AreaKind::Cdrom) {
                letter = UnitLetter(key, sim::UnitKind::CdRom);
            }
            const SectorReader read =
                letter != 0 ? SectorReader([&, letter](uint64_t sector, uint32_t count) {
                    return m_machine->ReadUnit(letter, sector * 512, size_t{count} * 512);
                })
                            : SectorReader([&, step](uint64_t sector, uint32_t count) {
                                  return m_machine->ReadFlash(key, step.first + sector, count);
                              });
            ExpectSoundVolume(read, step.size, std::string(AreaKindName(step.kind)));
        }
    }
}

TEST_P(EveryModel, SeedsTheSecurityRecordWithTheInterimPasswordsTag) {
    const Model model = GetParam();
    const int key = AddKey(model.text, 32);
    for (int32_t mode : {1, 3, 4}) {
        ASSERT_EQ(SetDiskCurrentMode(8 * kMb, 8 * kMb, 0, 0, mode, Letter(key), kWindow), 1);
        std::vector<uint8_t> wpro = m_machine->ReadBlock(key, sim::Block::Wpro);
        if (model.generation == Generation::Second) {
            // 9 to 28 keep the WPRO fields in CID bytes 512..1023.
            const std::vector<uint8_t> cid = m_machine->ReadBlock(key, sim::Block::Cid);
            wpro.assign(cid.begin() + 512, cid.begin() + 1024);
        }
        EXPECT_EQ(wpro[64], 1);
        EXPECT_EQ(wpro[65], 4);
        const std::string_view text = InterimPassword();
        const security::PasswordTag tag = security::MakePasswordTag(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), 4));
        EXPECT_TRUE(std::equal(tag.begin(), tag.end(), wpro.begin() + 66)) << mode;
        EXPECT_EQ(wpro[496], 3);
    }
}

// The hidden area answers after the repartition and the re-plug: the controller maps hidden
// sectors only when the layout says it has them.
TEST_P(EveryModel, HiddenAreaAnswersAfterTheReplug) {
    const Model model = GetParam();
    const int key = AddKey(model.text, 32);
    ASSERT_EQ(SetDiskCurrentMode(20 * kMb, 0, 0, 2 * kMb, 0, Letter(key), kWindow), kSetModeOk);
    m_machine->Replug();
    ASSERT_EQ(Query(Letter(key)).hidden, 2 * kMb);
    std::vector<uint8_t> data(3 * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ASSERT_EQ(WriteHiddenSectors(Letter(key), 2 * kMb - 3, 3, data), 1);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(ReadHiddenSectors(Letter(key), 2 * kMb - 3, 3, back), 1);
    EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.text); });

TEST_F(RepartitionTest, FormatsWholeKeysInModeZero) {
    // A whole 2048 MB key gets the largest FAT16 volume, a 4096 MB one FAT32.
    for (const auto& [model, sizeMb] :
         {std::pair{"3257EN", 2048u}, std::pair{"SM3252", 2048u}, std::pair{"SM3255", 4096u}}) {
        SCOPED_TRACE(std::string(model) + " " + std::to_string(sizeMb) + " MB");
        const int key = AddKey(model, sizeMb);
        ASSERT_EQ(SetDiskCurrentMode(0, 0, 0, 0, 0, Letter(key), kWindow), 1);
        m_machine->Replug();
        const Status status = Query(Letter(key));
        EXPECT_EQ(status.mode, 0);
        EXPECT_EQ(status.publicArea, sizeMb * kMb);
        const char letter = UnitLetter(key, sim::UnitKind::Disk);
        ExpectSoundVolume(
            [&](uint64_t sector, uint32_t count) {
                return m_machine->ReadUnit(letter, sector * 512, size_t{count} * 512);
            },
            sizeMb * kMb, "whole key");
    }
}

TEST_F(RepartitionTest, WritesOnlyTheStructuresOfTheVolumes) {
    // 4 GiB in mode 2 with a 2 GiB public area (the largest FAT16 volume) and a FAT32 CD-ROM
    // area in the first pass: WRITE(10) traffic is the structures alone.
    const int key = AddKey("3257EN", 4096);
    m_machine->ClearTrace();
    ASSERT_EQ(SetDiskCurrentMode(2048 * kMb, 0, 2048 * kMb, 0, 2, Letter(key), kWindow), 1);
    uint64_t written = 0;
    for (const sim::TraceEntry& t : m_machine->Trace()) {
        // Writes carried out (the first one after the apply step meets the unit attention).
        if (t.kind == sim::TraceEntry::Kind::Command && t.cdb[0] == 0x2A &&
            platform::CommandSucceeded(t.outcome)) {
            EXPECT_LE(t.length, 128u * 512);
            written += t.length / 512;
        }
    }
    EXPECT_EQ(written, 32u + 1 + 2 * 256 + 32);
}

std::vector<uint32_t> Pauses(const std::vector<sim::TraceEntry>& trace) {
    std::vector<uint32_t> pauses;
    for (const sim::TraceEntry& t : trace) {
        if (t.kind == sim::TraceEntry::Kind::Pause) {
            pauses.push_back(t.pauseMs);
        }
    }
    return pauses;
}

TEST_F(RepartitionTest, PausesSevenSecondsOnTheSecondGenerationAndFiveOrThreeOnTheFirst) {
    const struct {
        const char* model;
        Generation generation;
        int32_t mode;
        std::vector<uint32_t> pauses;
    } cases[] = {
        {"3257EN", Generation::Second, 2, {2000, 1000, 1000, 2000, 1000}},
        {"SM3255", Generation::Second, 0, {2000, 1000, 1000, 2000, 1000}},
        {"SM3252", Generation::First, 2, {2000, 2000, 1000}},
        {"SM3252", Generation::First, 0, {2000, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " mode " + std::to_string(c.mode));
        const int key = AddKey(c.model, 32);
        m_machine->ClearTrace();
        const uint64_t start = m_machine->VirtualTimeMs();
        ASSERT_EQ(SetDiskCurrentMode(8 * kMb, 0, 8 * kMb, 0, c.mode, Letter(key), kWindow), 1);
        EXPECT_EQ(Pauses(m_machine->Trace()), c.pauses);
        uint64_t sum = 0;
        for (uint32_t p : c.pauses) {
            sum += p;
        }
        EXPECT_EQ(m_machine->VirtualTimeMs() - start, sum);
        // The sum the front ends show progress and time left by.
        EXPECT_EQ(FixedPausesMs(c.generation, c.mode), sum);
    }
}

std::vector<uintptr_t> Progress(const platform::RecordingWindows& windows) {
    std::vector<uintptr_t> progress;
    for (const platform::PostedMessage& m : windows.Messages()) {
        EXPECT_EQ(m.window, kWindow);
        EXPECT_EQ(m.message, WM_DISK_PROGRESS);
        EXPECT_EQ(m.lParam, 0);
        progress.push_back(m.wParam);
    }
    return progress;
}

TEST_F(RepartitionTest, PostsProgressAndDrainsTheQueueWhileMarkedRunning) {
    const int key = AddKey("3257EN", 32);
    const char letter = Letter(key);
    std::vector<bool> running;
    std::vector<int32_t> queriedModes;
    m_windows->SetDrainHook([&] {
        running.push_back(IsRepartitionRunning() && RepartitionLetter() == letter);
        // A status query from a dispatched message runs on this thread inside the call.
        queriedModes.push_back(Query(letter).mode);
    });
    EXPECT_FALSE(IsRepartitionRunning());
    ASSERT_EQ(SetDiskCurrentMode(8 * kMb, 0, 8 * kMb, 0, 2, letter, kWindow), 1);
    EXPECT_FALSE(IsRepartitionRunning());
    EXPECT_EQ(Progress(*m_windows), (std::vector<uintptr_t>{0, 5, 7, 10}));
    EXPECT_EQ(m_windows->DrainCount(), 4u);
    EXPECT_EQ(running, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(queriedModes.size(), 4u);

    // Without a window nothing is posted or drained.
    m_windows->Clear();
    ASSERT_EQ(SetDiskCurrentMode(8 * kMb, 0, 8 * kMb, 0, 2, letter, platform::kNoWindow), 1);
    EXPECT_TRUE(m_windows->Messages().empty());
    EXPECT_EQ(m_windows->DrainCount(), 0u);
}

// Two repartitions on two threads, of keys of two controller groups, that end in another order
// than they began: the call that still runs keeps the mark (and its own key's lock and model),
// the mark goes only when the last call has ended, and each key gets its own layout.
TEST_F(RepartitionTest, OverlappingCallsOnTwoKeysKeepTheirOwnMarkAndModel) {
    const int firstKey = AddKey("3257EN", 32);
    const int secondKey = AddKey("SM3255", 32);
    const char first = Letter(firstKey);
    const char second = Letter(secondKey);
    const auto mainThread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    bool secondInside = false;
    bool firstEnded = false;
    bool timedOut = false;
    std::vector<bool> markAfterFirstEnded;
    int32_t secondResult = -1;
    std::thread other;
    // Waits for `done` under the lock; a call that blocks on the other key fails the test, not
    // hangs it.
    auto await = [&](std::unique_lock<std::mutex>& lock, const bool& done) {
        timedOut |= !changed.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    };
    m_windows->SetDrainHook([&] {
        std::unique_lock lock(mutex);
        if (std::this_thread::get_id() == mainThread) {
            if (!other.joinable()) {
                other = std::thread([&] {
                    secondResult = SetDiskCurrentMode(8 * kMb, 0, 8 * kMb, 0, 2, second, kWindow);
                });
                await(lock, secondInside);  // the second call runs, paused at its first post
            }
            return;
        }
        if (!secondInside) {
            secondInside = true;
            changed.notify_all();
            await(lock, firstEnded);
            markAfterFirstEnded.push_back(IsRepartitionRunning() && RepartitionLetter() == second);
        }
    });
    EXPECT_EQ(SetDiskCurrentMode(8 * kMb, 0, 8 * kMb, 0, 2, first, kWindow), 1);
    {
        std::lock_guard lock(mutex);
        firstEnded = true;
    }
    changed.notify_all();
    if (other.joinable()) {
        other.join();
    }
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(secondResult, 1);
    EXPECT_EQ(markAfterFirstEnded, std::vector<bool>{true});
    EXPECT_FALSE(IsRepartitionRunning());
    m_machine->Replug();
    for (const int key : {firstKey, secondKey}) {
        const Status status = Query(Letter(key));
        EXPECT_EQ(status.mode, 2) << key;
        EXPECT_EQ(status.publicArea, 8 * kMb) << key;
        EXPECT_EQ(status.cdrom, 24 * kMb) << key;  // the rest of the 32 MB
    }
}

bool WroteAnything(const std::vector<sim::TraceEntry>& trace) {
    return std::any_of(trace.begin(), trace.end(), [](const sim::TraceEntry& t) {
        return t.kind == sim::TraceEntry::Kind::Command && (t.cdb[0] == 0xF1 || t.cdb[0] == 0x2A);
    });
}

TEST_F(RepartitionTest, RefusesWithEachResultCodeBeforeWritingAnything) {
    const int gen2 = AddKey("3257EN", 32);
    const int gen1 = AddKey("SM3252", 32);
    const struct {
        const char* name;
        int key;
        Request request;
        int32_t mode;
        int32_t result;
        std::vector<uintptr_t> progress;
    } cases[] = {
        {"mode above 5", gen2, {0, 0, 0, 0}, 6, kSetModeUnsupported, {0}},
        {"hidden above total", gen2, {0, 0, 0, 32 * kMb + 1}, 0, kSetModeHiddenTooLarge, {0}},
        // The hidden area is checked before the mode.
        {"both", gen1, {0, 0, 0, 32 * kMb + 1}, 7, kSetModeHiddenTooLarge, {0}},
        {"negative mode", gen1, {0, 0, 0, 0}, -1, kSetModeUnsupported, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_machine->ClearTrace();
        m_windows->Clear();
        EXPECT_EQ(SetDiskCurrentMode(c.request.publicArea, c.request.security, c.request.cdrom,
                                     c.request.hidden, c.mode, Letter(c.key), kWindow),
                  c.result);
        EXPECT_FALSE(WroteAnything(m_machine->Trace()));
        EXPECT_EQ(Progress(*m_windows), c.progress);
    }

    // No key behind the letter, or an ordinary stick: cannot open.
    sim::KeyOptions stick;
    stick.inquiry = sim::InquiryForm::Generic;
    std::string error;
    const int ordinary = m_machine->AddKey(stick, &error);
    m_machine->ClearTrace();
    m_windows->Clear();
    EXPECT_EQ(SetDiskCurrentMode(0, 0, 0, 0, 0, 'Z', kWindow), kSetModeCannotOpen);
    EXPECT_EQ(SetDiskCurrentMode(0, 0, 0, 0, 0, Letter(ordinary), kWindow), kSetModeCannotOpen);
    EXPECT_FALSE(WroteAnything(m_machine->Trace()));
    EXPECT_TRUE(m_windows->Messages().empty());

    // A write-protected first-generation key (WPRO byte 504): 19, no progress posted.
    std::vector<uint8_t> wpro = m_machine->ReadBlock(gen1, sim::Block::Wpro);
    wpro[504] = 1;
    m_machine->WriteBlock(gen1, sim::Block::Wpro, wpro);
    m_machine->ClearTrace();
    EXPECT_EQ(SetDiskCurrentMode(0, 0, 0, 0, 0, Letter(gen1), kWindow), kSetModeWriteProtected);
    EXPECT_FALSE(WroteAnything(m_machine->Trace()));
    EXPECT_TRUE(m_windows->Messages().empty());
}

TEST_F(RepartitionTest, LogsItsStepsWhenTheDebugSwitchIsOn) {
    m_machine->SetDebugSwitch(1);
    device::ResetLibraryState();
    const int key = AddKey("3257EN", 32);
    const char letter = Letter(key);
    ASSERT_EQ(SetDiskCurrentMode(8 * kMb, 8 * kMb, 4 * kMb, 0, 3, letter, kWindow), 1);
    const std::string log = m_machine->DebugOutputText();
    const std::string sizes = "nIndLunLBA = 32768, nSecurityLBA=16384, nPublicLBA=16384 ";
    const std::vector<std::string> lines = {
        std::string("cLetter = ") + letter + "\n",
        "33. " + sizes,
        "33. success =1 =MyFormat(nIndLunLBA=32768 , 0x20 , ",
        "44. " + sizes,
        "44. success =1 =MyFormat(nIndLunLBA=32768 , nPublicLBA= 16384, 0x20 , ",
        "SetDiskCurrentMode: DoWriteCID success = 1",
        "SetDiskCurrentMode: DoWriteWPRO success = 1",
        "SetDiskCurrentMode: bRtnValue = 1",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << log;
        at = found + line.size();
    }
    // First generation: no second-generation lines.
    const int first = AddKey("SM3252", 32);
    const size_t before = m_machine->DebugOutputText().size();
    ASSERT_EQ(SetDiskCurrentMode(8 * kMb, 8 * kMb, 4 * kMb, 0, 3, Letter(first), kWindow), 1);
    const std::string firstLog = m_machine->DebugOutputText().substr(before);
    EXPECT_NE(firstLog.find("cLetter = "), std::string::npos);
    EXPECT_EQ(firstLog.find("bRtnValue"), std::string::npos);
    EXPECT_EQ(firstLog.find("33. "), std::string::npos);
}

}  // namespace
}  // namespace quorvan::partition
