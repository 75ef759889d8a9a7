// SPDX-License-Identifier: GPL-3.0-or-later
// Short transfers: a data-in command whose device sends fewer bytes than asked for is a failure,
// wherever it happens, and its partial answer is never used. Each operation runs once cleanly to
// learn its commands and its result; then, for every data-in command of that run (the INQUIRY
// of the open and the identification probes included), the run is repeated on a fresh machine
// with that command answered short:
// - from that command on, every command is answered short (the transfer has gone bad): the
//   operation fails, every time;
// - only that one command is answered short: the operation fails, or, where the library reads
//   the same thing again (the chunks of a hidden read, the five attempts of a 16-to-28 CID read),
//   the repeated read's whole answer makes the result, which must equal the clean one.
// Every run starts from the same machine, so each injection point gives the same outcome on every
// run of the test.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "device/ControllerBlocks.h"
#include "device/Library.h"
#include "library/Operations.h"

namespace quorvan::test {
namespace {

// An operation's result: nullopt when it failed, else what it delivered.
using Result = std::optional<std::vector<uint8_t>>;
using Operation = std::function<Result(char)>;

// A read the library repeats when its answer was unusable: first two command bytes.
struct RetriedRead {
    uint8_t op = 0;
    uint8_t sub = 0;
};

enum class Fault : uint8_t { Once, FromThereOn };

struct Outcome {
    Result result;
    std::vector<sim::TraceEntry> commands;  // in the order the keys received them
};

class ShortTransferTest : public DeviceFixture {
protected:
    // Runs `operation` on a fresh machine holding one key of `model`. With `shortAt` (1-based
    // position among the commands the run sends), that command is answered short, and with
    // Fault::FromThereOn every later one too.
    Outcome RunOnce(const std::string& model, const Operation& operation,
                    std::optional<size_t> shortAt, Fault fault, size_t lastPosition) {
        FreshMachine();
        Machine().SetOsVersion(m_os);
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = 256;
        options.serial = "SHORT0001";
        options.layout = sim::LayoutRequest{2, 8, 100, 0, 8};  // CD-ROM and public area, hidden
        // An ordinary stick in front: the key's units sit on later letters.
        sim::KeyOptions stick;
        stick.model = "3257EN";
        stick.sizeMb = 64;
        stick.inquiry = sim::InquiryForm::Generic;
        AddKey(stick);
        const char letter = AddKey(options);
        Machine().ClearTrace();
        if (shortAt) {
            // A rule without mask matches every command; it fires on its nth match, so one rule
            // per position answers exactly the commands at those positions short.
            const size_t last = fault == Fault::Once ? *shortAt : lastPosition;
            for (size_t position = *shortAt; position <= last; ++position) {
                sim::FaultRule rule;
                rule.nth = static_cast<uint32_t>(position);
                rule.action = sim::FaultRule::Action::ShortRead;
                Machine().AddFault(rule);
            }
        }
        Outcome run;
        run.result = operation(letter);
        for (const auto& entry : Machine().Trace()) {
            if (entry.kind == sim::TraceEntry::Kind::Command) {
                run.commands.push_back(entry);
            }
        }
        return run;
    }

    static bool IsDataIn(const sim::TraceEntry& entry) {
        return entry.direction == platform::DataDirection::In && entry.length > 0;
    }

    static bool IsOneOf(const sim::TraceEntry& entry, const std::vector<RetriedRead>& reads) {
        for (const auto& read : reads) {
            if (entry.cdb[0] == read.op && entry.cdb[1] == read.sub) {
                return true;
            }
        }
        return false;
    }

    // The sweep over every data-in command of the clean run. Returns how many injection points
    // a repeated read got over (Fault::Once only).
    size_t Sweep(const std::string& model, const Operation& operation,
                 const std::vector<RetriedRead>& retried) {
        SCOPED_TRACE(model + " on Windows " + std::to_string(m_os.major) + "." +
                     std::to_string(m_os.minor));
        // Windows 4.x finds the key by scanning the ASPI adapters at every open, so a scan whose
        // answer was short leaves the adapter out and a later scan reads it again: any read may
        // be repeated there, as long as the result is the clean one.
        const bool aspi = Aspi();
        const Outcome clean = RunOnce(model, operation, std::nullopt, Fault::Once, 0);
        EXPECT_TRUE(clean.result.has_value()) << "the clean run failed";
        // Room for every read to be repeated five times after the first short one.
        const size_t lastPosition = clean.commands.size() * 6;
        size_t points = 0;
        size_t overcome = 0;
        for (size_t i = 0; i < clean.commands.size(); ++i) {
            const auto& command = clean.commands[i];
            if (!IsDataIn(command)) {
                continue;
            }
            ++points;
            const size_t position = i + 1;
            for (const Fault fault : {Fault::FromThereOn, Fault::Once}) {
                SCOPED_TRACE(testing::Message()
                             << (fault == Fault::Once ? "once" : "from there on") << ": command "
                             << position << " short (" << std::hex << int{command.cdb[0]} << " "
                             << int{command.cdb[1]} << " " << int{command.cdb[2]} << std::dec
                             << ", " << command.length << " bytes)");
                const Outcome run = RunOnce(model, operation, position, fault, lastPosition);
                // The fault hit the command the clean run sent at that place.
                if (!(run.commands.size() >= position)) {
                    ADD_FAILURE() << "the run ended before the injection point";
                    continue;
                }
                const auto& hit = run.commands[i];
                EXPECT_EQ(hit.cdb, command.cdb);
                EXPECT_EQ(hit.outcome.bytesTransferred, command.length / 2);
                if (!run.result) {
                    continue;
                }
                // A result after a short answer: only a repeated read may give one, and only
                // the clean result.
                EXPECT_EQ(fault, Fault::Once) << "a result although every answer was short";
                EXPECT_TRUE(aspi || IsOneOf(command, retried))
                    << "a result built past a short answer";
                EXPECT_EQ(run.result, clean.result) << "a result built from a short answer";
                // The same thing was read again, in full, by the next data-in command; through
                // ASPI the attempt may instead start over with a new scan of the adapters
                // (INQUIRY first), which need not read that block again.
                bool repeated = false;
                for (size_t j = position; j < run.commands.size(); ++j) {
                    const auto& next = run.commands[j];
                    if (!IsDataIn(next)) {
                        continue;
                    }
                    const bool whole = next.outcome.bytesTransferred == next.length;
                    const bool same = next.cdb[0] == command.cdb[0] &&
                                      next.cdb[1] == command.cdb[1] &&
                                      next.length == command.length;
                    repeated = whole && (same || (aspi && next.cdb[0] == 0x12));
                    if (repeated || !aspi) {
                        break;
                    }
                }
                EXPECT_TRUE(repeated) << "no whole answer of the same read followed";
                ++overcome;
            }
        }
        EXPECT_GT(points, 1u);
        return overcome;
    }

    bool Aspi() const { return m_os.major == 4; }
    // The points a repeated read got over, as NT counts them: through ASPI a new scan of the
    // adapters gets over more, so only NT's count is fixed.
    void ExpectOvercome(size_t overcome, size_t onNt) const {
        if (Aspi()) {
            EXPECT_GE(overcome, onNt);
        } else {
            EXPECT_EQ(overcome, onNt);
        }
    }

    platform::OsVersion m_os{6, 1};
};

// Every flavour: NT's pass-through and the ASPI layer of Windows 98 and ME.
constexpr platform::OsVersion kFlavours[] = {{6, 1}, sim::kWindows98, sim::kWindowsMe};

const char* const kFirstGenerationAnd9To15[] = {"SM3252", "SM3255"};
// Every model of the identification table of the 16-to-28 group.
const char* const k16To28[] = {"3255AB", "3255ENA1", "3257EN", "3257AA", "3255AC",
                               "3260AA", "3260AB",   "3260AD", "3261AA"};

// The hidden-area read and the 16-to-28 CID read are the only reads that are repeated.
const RetriedRead kHiddenChunk{0xD3, 0x00};
const RetriedRead kCidAttempt{0xF0, 0x01};

Result HiddenRead(char letter) {
    // 300 sectors take three chunks, each read with retries.
    std::vector<uint8_t> buffer(300 * 512);
    if (ReadHiddenSectors(letter, 0, 300, buffer) != 1) {
        return std::nullopt;
    }
    return buffer;
}

Result StatusQuery(char letter) {
    uint32_t v[5] = {};
    uint8_t writeProtect = 0;
    const int32_t mode = GetPartitionInfo(&v[0], &v[1], &v[2], &v[3], &v[4], &writeProtect, letter);
    if (mode == 0 && v[0] == 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> result(reinterpret_cast<uint8_t*>(v),
                                reinterpret_cast<uint8_t*>(v) + sizeof v);
    result.push_back(static_cast<uint8_t>(mode));
    result.push_back(writeProtect);
    return result;
}

Result BlockRead(char letter) {
    device::ScopedSMIDisk disk(letter);
    std::vector<uint8_t> cid(device::kCidImageBytes);
    if (!disk.IsOpen() || device::DoReadCID(disk.Info(), cid) != 1) {
        return std::nullopt;
    }
    return cid;
}

TEST_F(ShortTransferTest, HiddenRead) {
    for (const platform::OsVersion os : kFlavours) {
        m_os = os;
        for (const char* model : kFirstGenerationAnd9To15) {
            // Each of the three chunks, answered short once, is read again.
            ExpectOvercome(Sweep(model, HiddenRead, {kHiddenChunk}), 3u);
        }
        for (const char* model : k16To28) {
            ExpectOvercome(Sweep(model, HiddenRead, {kHiddenChunk}), 3u);
        }
    }
}

TEST_F(ShortTransferTest, StatusQuery) {
    for (const platform::OsVersion os : kFlavours) {
        m_os = os;
        for (const char* model : kFirstGenerationAnd9To15) {
            ExpectOvercome(Sweep(model, StatusQuery, {}), 0u);
        }
        for (const char* model : k16To28) {
            // The first CID attempt, answered short, is made again as the second.
            ExpectOvercome(Sweep(model, StatusQuery, {kCidAttempt}), 1u);
        }
    }
}

TEST_F(ShortTransferTest, BlockRead) {
    for (const platform::OsVersion os : kFlavours) {
        m_os = os;
        for (const char* model : kFirstGenerationAnd9To15) {
            ExpectOvercome(Sweep(model, BlockRead, {}), 0u);
        }
        for (const char* model : k16To28) {
            ExpectOvercome(Sweep(model, BlockRead, {kCidAttempt}), 1u);
        }
    }
}

}  // namespace
}  // namespace quorvan::test
