// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the simulated machine's tests: a fixture with a fresh machine installed as the
// current system, and a host-side sender of raw command blocks.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "platform/System.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimOpcodes.h"

namespace quorvan::sim::test {

using namespace opcode;

using Cdb = std::array<uint8_t, 16>;

// A 16-byte CDB: bytes 0 and 1, then (index, value) pairs; everything else 0.
Cdb Vendor(uint8_t op, uint8_t sub, std::initializer_list<std::pair<int, uint8_t>> named = {});
// The same for a vendor command of the model's table.
Cdb Vendor(opcode::VendorCommand command,
           std::initializer_list<std::pair<int, uint8_t>> named = {});
// A fault rule for a vendor command of the model's table, on any letter.
FaultRule CommandRule(opcode::VendorCommand command, FaultRule::Action action, uint32_t nth);
// READ(10) / WRITE(10) / D3 / D4 with a 32-bit address at bytes 2..5 and a 16-bit count at 7..8.
Cdb Addressed(uint8_t op, uint32_t address, uint16_t count);

struct Reply {
    platform::PassThroughOutcome outcome;
    std::vector<uint8_t> data;  // data in: the host's buffer after the command
    bool opened = true;         // false: the letter could not be opened
};

// Sends one command to the volume of `letter` through CurrentSystem(). Data in: a buffer of
// `length` bytes filled with 0xEE first; data out: `out`.
Reply Send(char letter, const Cdb& cdb, platform::DataDirection direction, size_t length,
           std::vector<uint8_t> out = {}, uint8_t cdbLength = 16);
// The same through the given system, which need not be the installed one.
Reply SendTo(platform::System& system, char letter, const Cdb& cdb,
             platform::DataDirection direction, size_t length, std::vector<uint8_t> out = {},
             uint8_t cdbLength = 16);
Reply In(char letter, const Cdb& cdb, size_t length);
Reply Out(char letter, const Cdb& cdb, std::vector<uint8_t> data);
Reply NoData(char letter, const Cdb& cdb);

::testing::AssertionResult Good(const Reply& reply);
::testing::AssertionResult CheckCondition(const Reply& reply, uint8_t key, uint8_t asc,
                                          uint8_t ascq);

// Sends TEST UNIT READY and expects the unit attention that follows a change of what the unit
// shows (06/28/00).
::testing::AssertionResult UnitAttention(char letter);

std::string Text(const std::vector<uint8_t>& data, size_t offset, size_t length);
uint32_t Be32(const std::vector<uint8_t>& data, size_t offset);
uint32_t Le32(const std::vector<uint8_t>& data, size_t offset);

// A fresh directory under the temporary directory, named after the running test, removed at the
// end. A machine still installed then is let go first: it holds its files open, and Windows
// removes no open file.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Adds a key and fails the test when the machine refuses it.
    int Add(const KeyOptions& options);
    static KeyOptions Model(std::string model, uint32_t sizeMb = 256);

    std::shared_ptr<SimMachine> machine;
};

}  // namespace quorvan::sim::test
