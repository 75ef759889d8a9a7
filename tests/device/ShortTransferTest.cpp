// Short transfers: a data-in command whose device sends fewer bytes than asked for is a failure,
// wherever it happens, and its partial answer is never used. Each operation runs once cleanly to
// learn its data-in commands and its result; then, for each of those commands in turn, the key
// answers that command short every time it comes. The operation must fail, or, where the library
// has a sound way round a refused command (an identification probe), give exactly the clean
// result: never a result built from half an answer.
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "DeviceFixture.h"
#include "device/ControllerBlocks.h"
#include "device/Library.h"
#include "library/Operations.h"
#include "device/Transport.h"

namespace quorvan::test {
namespace {

class ShortTransferTest : public DeviceFixture {
protected:
    // The distinct data-in commands of one run (whole command blocks), in first-seen order.
    std::vector<sim::TraceEntry> DataInCommands() {
        std::vector<sim::TraceEntry> found;
        std::set<std::vector<uint8_t>> seen;
        for (const auto& entry : Machine().Trace()) {
            if (entry.kind != sim::TraceEntry::Kind::Command ||
                entry.direction != platform::DataDirection::In || entry.length == 0) {
                continue;
            }
            std::vector<uint8_t> cdb(entry.cdb.begin(), entry.cdb.begin() + entry.cdbLength);
            if (seen.insert(cdb).second) {
                found.push_back(entry);
            }
        }
        return found;
    }

    static sim::FaultRule ShortEveryTime(const sim::TraceEntry& entry) {
        sim::FaultRule rule;
        rule.pattern = entry.cdb;
        for (size_t i = 0; i < entry.cdbLength; ++i) {
            rule.mask[i] = 0xFF;
        }
        rule.letter = entry.letter;
        rule.nth = 0;
        rule.action = sim::FaultRule::Action::ShortRead;
        return rule;
    }

    // An operation's result: nullopt when it failed, else what it delivered.
    using Result = std::optional<std::vector<uint8_t>>;

    // Runs `operation` cleanly, then once per data-in command with that command short; returns
    // how many commands were swept and how many of them made the operation fail.
    std::pair<size_t, size_t> Sweep(const std::string& model, const sim::LayoutRequest& layout,
                                    const std::function<Result(char)>& operation) {
        SCOPED_TRACE(model);
        FreshMachine();
        Machine().SetOsVersion({6, 1});
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = 256;
        options.layout = layout;
        const char letter = AddKey(options);
        Machine().ClearTrace();
        const Result clean = operation(letter);
        EXPECT_TRUE(clean.has_value()) << "the clean run failed";
        const auto commands = DataInCommands();
        EXPECT_FALSE(commands.empty());
        size_t failed = 0;
        for (const auto& command : commands) {
            SCOPED_TRACE(testing::Message() << "short " << std::hex << int{command.cdb[0]} << " "
                                            << int{command.cdb[1]} << " " << int{command.cdb[2]}
                                            << " on " << command.letter);
            device::ResetLibraryState();
            Machine().AddFault(ShortEveryTime(command));
            const Result result = operation(letter);
            failed += result.has_value() ? 0 : 1;
            EXPECT_TRUE(!result || result == clean) << "a result built from a short answer";
            Machine().ClearFaults();
        }
        return {commands.size(), failed};
    }
};

const char* const kModels[] = {"SM3252", "SM3255", "3255AB", "3255ENA1", "3257EN"};

// Mode 2: a CD-ROM and a public area, 8 MB hidden.
const sim::LayoutRequest kLayout{2, 8, 100, 0, 8};

TEST_F(ShortTransferTest, HiddenRead) {
    for (const char* model : kModels) {
        // 300 sectors take three chunks, each read with retries: a chunk that is short every
        // time fails the read.
        const auto [swept, failed] = Sweep(model, kLayout, [](char letter) -> Result {
            std::vector<uint8_t> buffer(300 * 512);
            if (ReadHiddenSectors(letter, 0, 300, buffer) != 1) {
                return std::nullopt;
            }
            return buffer;
        });
        EXPECT_GE(failed, 3u) << model;  // at least the three chunks
    }
}

TEST_F(ShortTransferTest, StatusQuery) {
    for (const char* model : kModels) {
        const auto [swept, failed] = Sweep(model, kLayout, [](char letter) -> Result {
            uint32_t v[5] = {};
            uint8_t writeProtect = 0;
            const int32_t mode =
                GetPartitionInfo(&v[0], &v[1], &v[2], &v[3], &v[4], &writeProtect, letter);
            if (mode == 0 && v[0] == 0) {
                return std::nullopt;
            }
            std::vector<uint8_t> result(reinterpret_cast<uint8_t*>(v),
                                        reinterpret_cast<uint8_t*>(v) + sizeof v);
            result.push_back(static_cast<uint8_t>(mode));
            result.push_back(writeProtect);
            return result;
        });
        EXPECT_GT(failed, 0u) << model;
    }
}

TEST_F(ShortTransferTest, BlockRead) {
    for (const char* model : kModels) {
        const auto [swept, failed] = Sweep(model, kLayout, [](char letter) -> Result {
            device::ScopedSMIDisk disk(letter);
            std::vector<uint8_t> cid(device::kCidImageBytes);
            if (!disk.IsOpen() || device::DoReadCID(disk.Info(), cid) != 1) {
                return std::nullopt;
            }
            return cid;
        });
        EXPECT_GT(failed, 0u) << model;
    }
}

}  // namespace
}  // namespace quorvan::test
