// SPDX-License-Identifier: GPL-3.0-or-later
// A fault in each command of a repartition in turn: the result code and the key's blocks are
// those of the failure table (a failed format or closing command fails the call once the layout
// is in place), the failure names the stage of the failed command, and the hidden area and every
// sector outside the written structures are untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "device/DiskInfo.h"
#include "library/Operations.h"
#include "partition/FatGeometry.h"
#include "partition/Repartition.h"
#include "platform/RecordingWindows.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::partition {
namespace {

constexpr uint32_t kMb = 2048;  // sectors
constexpr platform::WindowHandle kWindow = 0x77;

struct FaultCase {
    const char* model;
    Generation generation;
    int32_t mode;
};
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.model << " mode " << c.mode;
}

struct Blocks {
    std::vector<uint8_t> cid, wpro;
};

// One machine with one 16 MB key whose hidden area and chosen sectors carry marks.
struct Rig {
    std::shared_ptr<sim::SimMachine> machine;
    int key = -1;
    char letter = 0;
    Blocks before, temporary, final;
    std::vector<sim::TraceEntry> commands;
    int32_t result = -1;
    ModeChange change;
    std::vector<RepartitionStage> heard;  // the stages the call reported, in order

    static constexpr uint32_t kKeyMb = 16;
    static constexpr uint32_t kHidden = 1 * kMb;

    explicit Rig(const char* model) {
        machine = sim::SimMachine::CreateInMemory();
        platform::Install(machine);
        device::ResetLibraryState();
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = kKeyMb;
        std::string error;
        key = machine->AddKey(options, &error);
        letter = machine->LettersOf(key).front();
        before = Read();
    }
    ~Rig() { platform::Install(nullptr); }

    Blocks Read() const {
        return {machine->ReadBlock(key, sim::Block::Cid),
                machine->ReadBlock(key, sim::Block::Wpro)};
    }
    uint32_t Total() const { return kKeyMb * kMb; }

    void Mark(const std::vector<uint64_t>& sectors) {
        for (uint64_t sector : sectors) {
            machine->WriteFlash(key, sector, Pattern(sector, 1));
        }
        machine->WriteFlash(key, Total() - kHidden, Pattern(Total() - kHidden, kHidden));
    }
    static std::vector<uint8_t> Pattern(uint64_t sector, uint32_t count) {
        std::vector<uint8_t> bytes(size_t{count} * 512);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(sector * 7 + i / 512 * 13 + i + 1);
        }
        return bytes;
    }

    // Runs the repartition; snapshots the blocks when progress 5 is posted (the temporary
    // layout) and at the end.
    void Run(int32_t mode) {
        auto* windows = dynamic_cast<platform::RecordingWindows*>(&machine->GetWindows());
        windows->SetListener([this](const platform::PostedMessage& m) {
            if (m.wParam == 5) {
                temporary = Read();
            }
        });
        machine->ClearTrace();
        const ScopedStageListener listener(
            [this](RepartitionStage stage, std::optional<AreaKind>) { heard.push_back(stage); });
        change = ChangeDiskMode(4 * kMb, 4 * kMb, 2 * kMb, kHidden, mode, letter, kWindow);
        result = change.result;
        final = Read();
        for (const sim::TraceEntry& t : machine->Trace()) {
            if (t.kind == sim::TraceEntry::Kind::Command) {
                commands.push_back(t);
            }
        }
    }
};

bool IsBlockWrite(const sim::TraceEntry& t) {
    return t.cdb[0] == 0xF1 && (t.cdb[1] == 0x03 || t.cdb[1] == 0x41 || t.cdb[1] == 0x10);
}
bool IsApplyStep(const sim::TraceEntry& t) {
    return (t.cdb[0] == 0xF0 && t.cdb[1] == 0x2C) || (t.cdb[0] == 0xF1 && t.cdb[1] == 0x0A);
}
bool IsClosingCommand(const sim::TraceEntry& t) {
    return (t.cdb[0] == 0xF0 && t.cdb[1] == 0x2B) ||
           (t.cdb[0] == 0xF1 && (t.cdb[1] == 0x11 || t.cdb[1] == 0xF0 || t.cdb[1] == 0xF4));
}

class EachCommandFails : public ::testing::TestWithParam<FaultCase> {};

TEST_P(EachCommandFails, LeavesTheKeyAsTheFailureTableSays) {
    const FaultCase c = GetParam();
    // The reference run, without faults.
    std::vector<sim::TraceEntry> reference;
    Blocks before, temporary, final;
    std::vector<FormatStep> plan;
    {
        Rig rig(c.model);
        rig.Run(c.mode);
        ASSERT_EQ(rig.result, kSetModeOk);
        EXPECT_EQ(rig.change.failedStage, std::nullopt);
        // The stages in the order they ran: each volume formatted, then read back.
        std::vector<RepartitionStage> stages = {
            RepartitionStage::Plan, RepartitionStage::TemporaryLayout, RepartitionStage::Pause};
        if (c.generation == Generation::Second) {
            stages.push_back(RepartitionStage::Pause);
        }
        const AreaSizes planned = *ComputeAreaSizes(c.generation, c.mode, rig.Total(), 4 * kMb,
                                                    4 * kMb, 2 * kMb, Rig::kHidden);
        for (size_t n = 0; n < FormattingPlan(c.generation, c.mode, planned).size(); ++n) {
            stages.push_back(RepartitionStage::FormatArea);
            stages.push_back(RepartitionStage::ReadBack);
        }
        if (c.generation == Generation::Second) {
            stages.push_back(RepartitionStage::Pause);
        }
        stages.push_back(RepartitionStage::FinalLayout);
        if (!(c.generation == Generation::First && c.mode == 0)) {
            stages.push_back(RepartitionStage::Pause);
        }
        stages.push_back(RepartitionStage::ClosingCommands);
        stages.push_back(RepartitionStage::Pause);
        EXPECT_EQ(rig.heard, stages);
        reference = rig.commands;
        before = rig.before;
        temporary = rig.temporary;
        final = rig.final;
        const AreaSizes sizes = *ComputeAreaSizes(c.generation, c.mode, rig.Total(), 4 * kMb,
                                                  4 * kMb, 2 * kMb, Rig::kHidden);
        plan = FormattingPlan(c.generation, c.mode, sizes);
    }
    // Where the phases of the failure table begin.
    std::vector<size_t> writes;
    for (size_t i = 0; i < reference.size(); ++i) {
        if (IsBlockWrite(reference[i])) {
            writes.push_back(i);
        }
    }
    const bool noFinalWrites = c.generation == Generation::First && c.mode == 0;
    // The three states of the table are told apart by the blocks.
    EXPECT_NE(temporary.cid, before.cid);
    if (!noFinalWrites) {
        EXPECT_NE(final.cid, temporary.cid);
    }
    ASSERT_EQ(writes.size(), noFinalWrites ? 2u : 4u);
    size_t firstApply = writes[1];
    while (!IsApplyStep(reference[firstApply])) {
        ++firstApply;
    }
    // The written structures, and marks outside them: each area's first data sector and last
    // sector, and the hidden area.
    std::vector<std::pair<uint64_t, uint64_t>> structures;
    std::vector<uint64_t> marks;
    for (const FormatStep& step : plan) {
        const auto g = ComputeFatGeometry(step.size, kRepartitionSpt).geometry;
        ASSERT_TRUE(g);
        structures.emplace_back(step.first, step.first + g->StructureEnd());
        if (g->StructureEnd() < step.size) {
            marks.push_back(step.first + g->StructureEnd());
            marks.push_back(step.first + step.size - 1);
        }
    }
    // The table compares whole blocks; where the 9-to-15 group keeps WPRO inside the CID block,
    // its own first 512 bytes.
    const bool wproInCid = c.generation == Generation::Second && std::string(c.model) == "SM3255";
    const auto cidPart = [&](const std::vector<uint8_t>& cid) {
        return wproInCid ? std::vector<uint8_t>(cid.begin(), cid.begin() + 512) : cid;
    };

    std::map<uint64_t, size_t> seen;
    for (size_t i = 0; i < reference.size(); ++i) {
        const sim::TraceEntry& failing = reference[i];
        const uint64_t cdbKey =
            std::hash<std::string>()(std::string(failing.cdb.begin(), failing.cdb.end()));
        const size_t nth = ++seen[cdbKey];
        SCOPED_TRACE("command " + std::to_string(i) + " (" + std::to_string(failing.cdb[0]) + " " +
                     std::to_string(failing.cdb[1]) + ")");
        Rig rig(c.model);
        ASSERT_EQ(rig.before.cid, before.cid);
        rig.Mark(marks);
        sim::FaultRule rule;
        rule.pattern = failing.cdb;
        rule.mask.fill(0xFF);
        rule.nth = static_cast<uint32_t>(nth);
        rule.action = sim::FaultRule::Action::CheckCondition;
        rig.machine->AddFault(rule);
        rig.Run(c.mode);
        const Blocks now = rig.Read();

        if (i < writes[0]) {
            // Before anything is written: the open fails (17) or a read does (0), or the
            // command's outcome does not matter (identification probes).
            // A failed identification probe can leave the model unknown within its group: for
            // the models with a code image the apply step then goes out in the wrong form, the
            // controller refuses it, and the call ends with the temporary blocks unapplied.
            const bool applyRefused =
                std::any_of(rig.commands.begin(), rig.commands.end(), [](const sim::TraceEntry& t) {
                    return IsApplyStep(t) && t.outcome.scsiStatus != platform::kScsiGood;
                });
            // Or the controller took the whole layout but refused a closing command in the form
            // of the wrong model: the call fails, as the layout may not be kept.
            const bool closingRefused =
                std::any_of(rig.commands.begin(), rig.commands.end(), [](const sim::TraceEntry& t) {
                    return IsClosingCommand(t) && t.outcome.scsiStatus != platform::kScsiGood &&
                           t.outcome.SenseKey() != 0x06;
                });
            if (rig.result != kSetModeOk && closingRefused && now.cid == final.cid &&
                now.wpro == final.wpro) {
                EXPECT_EQ(rig.result, kSetModeFailed);
                EXPECT_EQ(rig.change.failedStage, RepartitionStage::ClosingCommands);
            } else if (rig.result != kSetModeOk) {
                EXPECT_EQ(rig.change.failedStage,
                          applyRefused ? RepartitionStage::Pause : RepartitionStage::Plan);
                EXPECT_TRUE(rig.result == kSetModeFailed || rig.result == kSetModeCannotOpen)
                    << rig.result;
                const Blocks& expected = applyRefused ? temporary : before;
                EXPECT_EQ(now.cid, expected.cid);
                EXPECT_EQ(now.wpro, expected.wpro);
                if (applyRefused) {
                    EXPECT_FALSE(
                        std::any_of(rig.commands.begin(), rig.commands.end(),
                                    [](const sim::TraceEntry& t) { return t.cdb[0] == 0x2A; }));
                }
            }
        } else if (i == writes[0]) {
            EXPECT_EQ(rig.result, kSetModeFailed);
            EXPECT_EQ(rig.change.failedStage, RepartitionStage::TemporaryLayout);
            EXPECT_EQ(now.cid, before.cid);
            EXPECT_EQ(now.wpro, before.wpro);
        } else if (i <= writes[1]) {
            // Temporary CID block with the old WPRO block.
            EXPECT_EQ(rig.result, kSetModeFailed);
            EXPECT_EQ(rig.change.failedStage, RepartitionStage::TemporaryLayout);
            EXPECT_EQ(cidPart(now.cid), cidPart(temporary.cid));
            if (!wproInCid) {
                EXPECT_EQ(now.wpro, before.wpro);
            }
        } else if (i <= firstApply) {
            // The controller did not take the temporary layout: nothing is formatted.
            EXPECT_EQ(rig.result, kSetModeFailed);
            EXPECT_EQ(rig.change.failedStage, RepartitionStage::Pause);
            EXPECT_EQ(now.cid, temporary.cid);
            EXPECT_EQ(now.wpro, temporary.wpro);
        } else if (noFinalWrites || i < writes[2]) {
            // A format command: the layout change goes on to its end. A volume that the
            // formatter could not lay down fails the call; a write it gets over (sent again, or
            // one it goes on after) does not.
            const bool volumeIo = failing.cdb[0] == 0x2A || failing.cdb[0] == 0x28;
            if (IsClosingCommand(failing)) {
                // Mode 0 of the first generation writes no final blocks: its closing commands
                // come in this phase.
                EXPECT_EQ(rig.result, kSetModeFailed);
                EXPECT_EQ(rig.change.failedStage, RepartitionStage::ClosingCommands);
            } else if (volumeIo) {
                EXPECT_TRUE(rig.result == kSetModeOk || rig.result == kSetModeFailed) << rig.result;
                // A failed volume names its area: the format when a write failed, the read-back
                // when a read did.
                if (rig.result == kSetModeFailed) {
                    EXPECT_EQ(rig.change.failedStage, failing.cdb[0] == 0x2A
                                                          ? RepartitionStage::FormatArea
                                                          : RepartitionStage::ReadBack);
                    EXPECT_TRUE(rig.change.failedArea.has_value());
                }
            } else {
                EXPECT_EQ(rig.result, kSetModeOk);
            }
            EXPECT_EQ(now.cid, final.cid);
            EXPECT_EQ(now.wpro, final.wpro);
        } else if (i == writes[2]) {
            // The temporary layout with the new volumes formatted.
            EXPECT_EQ(rig.result, kSetModeFailed);
            EXPECT_EQ(rig.change.failedStage, RepartitionStage::FinalLayout);
            EXPECT_EQ(now.cid, temporary.cid);
            EXPECT_EQ(now.wpro, temporary.wpro);
        } else if (i <= writes[3]) {
            // The final CID block with the temporary WPRO block.
            EXPECT_EQ(rig.result, kSetModeFailed);
            EXPECT_EQ(rig.change.failedStage, RepartitionStage::FinalLayout);
            EXPECT_EQ(cidPart(now.cid), cidPart(final.cid));
            if (!wproInCid) {
                EXPECT_EQ(now.wpro, temporary.wpro);
            }
        } else {
            // The last apply step is not checked; a failed closing command fails the call, as
            // the controller may then drop the layout at the next re-plug.
            EXPECT_EQ(rig.result, IsApplyStep(failing) ? kSetModeOk : kSetModeFailed);
            if (rig.result == kSetModeFailed) {
                EXPECT_EQ(rig.change.failedStage, RepartitionStage::ClosingCommands);
            }
            EXPECT_EQ(now.cid, final.cid);
            EXPECT_EQ(now.wpro, final.wpro);
        }

        // Only structures were written, and nothing else changed.
        for (const sim::TraceEntry& t : rig.commands) {
            if (t.cdb[0] != 0x2A) {
                continue;
            }
            const uint64_t lba =
                uint64_t{t.cdb[2]} << 24 | t.cdb[3] << 16 | t.cdb[4] << 8 | t.cdb[5];
            const uint64_t count = t.cdb[7] << 8 | t.cdb[8];
            EXPECT_TRUE(std::any_of(
                structures.begin(), structures.end(),
                [&](const auto& s) { return lba >= s.first && lba + count <= s.second; }))
                << "WRITE(10) at " << lba;
        }
        for (uint64_t sector : marks) {
            EXPECT_EQ(rig.machine->ReadFlash(rig.key, sector, 1), Rig::Pattern(sector, 1))
                << "sector " << sector;
        }
        EXPECT_EQ(rig.machine->ReadFlash(rig.key, rig.Total() - Rig::kHidden, Rig::kHidden),
                  Rig::Pattern(rig.Total() - Rig::kHidden, Rig::kHidden));
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EachCommandFails,
                         ::testing::Values(FaultCase{"SM3252", Generation::First, 4},
                                           FaultCase{"SM3252", Generation::First, 0},
                                           FaultCase{"SM3255", Generation::Second, 3},
                                           FaultCase{"3257EN", Generation::Second, 3},
                                           FaultCase{"3255AB", Generation::Second, 1},
                                           FaultCase{"3260AA", Generation::Second, 2}),
                         [](const auto& info) {
                             return std::string(info.param.model) + "_mode" +
                                    std::to_string(info.param.mode);
                         });

}  // namespace
}  // namespace quorvan::partition
