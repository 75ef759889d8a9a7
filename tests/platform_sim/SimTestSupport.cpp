// SPDX-License-Identifier: GPL-3.0-or-later
#include "SimTestSupport.h"

#include <unistd.h>

#include <algorithm>

namespace quorvan::sim::test {

using platform::DataDirection;

// Builds the block by writing bytes 0 and 1 first and then each named pair in order, so a pair
// whose index is 0 or 1 overrides `op` or `sub`, and a later pair with the same index wins. Each
// index has to lie in 0..15. Bytes that no pair names stay 0.
Cdb Vendor(uint8_t op, uint8_t sub, std::initializer_list<std::pair<int, uint8_t>> named) {
    Cdb cdb{};
    cdb[0] = op;
    cdb[1] = sub;
    for (const auto& [index, value] : named) {
        cdb[index] = value;
    }
    return cdb;
}

Cdb Vendor(opcode::VendorCommand command, std::initializer_list<std::pair<int, uint8_t>> named) {
    return Vendor(command.op, command.sub, named);
}

FaultRule CommandRule(opcode::VendorCommand command, FaultRule::Action action, uint32_t nth) {
    return FaultRule::ForCommand(command.op, command.sub, action, nth);
}

// Both fields are big-endian, and bytes 1 and 6 stay 0. For example, address 0x12345678 with count
// 0x0102 gives bytes 2..5 = 12 34 56 78 and bytes 7..8 = 01 02.
Cdb Addressed(uint8_t op, uint32_t address, uint16_t count) {
    Cdb cdb{};
    cdb[0] = op;
    cdb[2] = static_cast<uint8_t>(address >> 24);
    cdb[3] = static_cast<uint8_t>(address >> 16);
    cdb[4] = static_cast<uint8_t>(address >> 8);
    cdb[5] = static_cast<uint8_t>(address);
    cdb[7] = static_cast<uint8_t>(count >> 8);
    cdb[8] = static_cast<uint8_t>(count);
    return cdb;
}

Reply Send(char letter, const Cdb& cdb, DataDirection direction, size_t length,
           std::vector<uint8_t> out, uint8_t cdbLength) {
    return SendTo(platform::CurrentSystem(), letter, cdb, direction, length, std::move(out),
                  cdbLength);
}

Reply SendTo(platform::System& system, char letter, const Cdb& cdb, DataDirection direction,
             size_t length, std::vector<uint8_t> out, uint8_t cdbLength) {
    // A letter that cannot be opened yields `opened == false` and a default outcome, and no
    // command is sent; Good and CheckCondition both report this as a failure.
    Reply reply;
    auto volume = system.GetVolumes().Open(letter);
    if (!volume) {
        reply.opened = false;
        return reply;
    }
    platform::PassThroughRequest request;
    request.cdb = cdb;
    // The block is always 16 bytes long; `cdbLength` tells the volume how many of those bytes
    // count.
    request.cdbLength = cdbLength;
    request.direction = direction;
    if (direction == DataDirection::Out) {
        reply.data = std::move(out);
    } else {
        // Any byte still 0xEE after a data-in command was not written by the command, which lets
        // tests see short transfers.
        reply.data.assign(length, 0xEE);
    }
    // This is set only after `reply.data` has its final size and contents for either direction.
    request.data = reply.data;
    reply.outcome = volume->PassThrough(request);
    return reply;
}

Reply In(char letter, const Cdb& cdb, size_t length) {
    return Send(letter, cdb, DataDirection::In, length);
}
Reply Out(char letter, const Cdb& cdb, std::vector<uint8_t> data) {
    return Send(letter, cdb, DataDirection::Out, 0, std::move(data));
}
Reply NoData(char letter, const Cdb& cdb) {
    return Send(letter, cdb, DataDirection::None, 0);
}

::testing::AssertionResult Good(const Reply& reply) {
    if (!reply.opened) {
        return ::testing::AssertionFailure() << "the volume could not be opened";
    }
    // On failure, the message shows the sense key, ASC and ASCQ, which sit at sense bytes 2, 12
    // and 13, printed in hex.
    if (!platform::CommandSucceeded(reply.outcome)) {
        const auto& o = reply.outcome;
        return ::testing::AssertionFailure()
               << "systemOk " << o.systemOk << " osError " << o.osError << " status "
               << int(o.scsiStatus) << " sense " << std::hex << int(o.sense[2]) << "/"
               << int(o.sense[12]) << "/" << int(o.sense[13]);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult CheckCondition(const Reply& reply, uint8_t key, uint8_t asc,
                                          uint8_t ascq) {
    const auto& o = reply.outcome;
    if (!reply.opened || !o.systemOk || o.scsiStatus != platform::kScsiCheckCondition) {
        return ::testing::AssertionFailure()
               << "no CHECK CONDITION: systemOk " << o.systemOk << " status " << int(o.scsiStatus);
    }
    // Requires at least 14 bytes of sense so that bytes 12 and 13 exist, and requires 0x70 in byte
    // 0 before the key and codes are compared.
    if (o.senseLength < 14 || o.sense[0] != 0x70 || o.sense[2] != key || o.sense[12] != asc ||
        o.sense[13] != ascq) {
        return ::testing::AssertionFailure()
               << std::hex << "sense " << int(o.sense[2]) << "/" << int(o.sense[12]) << "/"
               << int(o.sense[13]) << ", expected " << int(key) << "/" << int(asc) << "/"
               << int(ascq);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult UnitAttention(char letter) {
    // Addressed with address 0 and count 0 leaves only the opcode byte set, which is all TEST UNIT
    // READY needs.
    return CheckCondition(NoData(letter, Addressed(kTestUnitReady, 0, 0)), 0x06, 0x28, 0x00);
}

std::string Text(const std::vector<uint8_t>& data, size_t offset, size_t length) {
    std::string s;
    // Stops at the end of `data`. For example, offset 4 and length 8 on 6 bytes gives 2
    // characters. An offset past the end gives an empty string.
    for (size_t i = offset; i < offset + length && i < data.size(); ++i) {
        s.push_back(static_cast<char>(data[i]));
    }
    return s;
}

// There is no bounds check, so `o + 3` must be inside `d`. Bytes 01 02 03 04 read as 0x01020304
// here and as 0x04030201 through Le32.
uint32_t Be32(const std::vector<uint8_t>& d, size_t o) {
    return (uint32_t{d[o]} << 24) | (uint32_t{d[o + 1]} << 16) | (uint32_t{d[o + 2]} << 8) |
           d[o + 3];
}

uint32_t Le32(const std::vector<uint8_t>& d, size_t o) {
    return (uint32_t{d[o + 3]} << 24) | (uint32_t{d[o + 2]} << 16) | (uint32_t{d[o + 1]} << 8) |
           d[o];
}

TempDir::TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test's suite and name keep parallel runs and different tests apart.
    // The removal right after clears anything left by an earlier run with the same name.
    m_path = std::filesystem::temp_directory_path() /
             ("quorvan-sim-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
              info->name());
    std::filesystem::remove_all(m_path);
}

TempDir::~TempDir() {
    platform::Install(nullptr);
    // The error_code form of remove_all keeps the destructor from throwing when the directory
    // cannot be removed.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void SimTest::SetUp() {
    // Installing the new machine is what lets Send, which goes through CurrentSystem, reach it.
    // Each test starts with an empty in-memory machine.
    machine = SimMachine::CreateInMemory();
    platform::Install(machine);
}

void SimTest::TearDown() {
    platform::Install(nullptr);
}

int SimTest::Add(const KeyOptions& options) {
    std::string error;
    // EXPECT_GE is not fatal, so a refused key still returns its negative index to the caller,
    // with the machine's error text in the failure message.
    const int index = machine->AddKey(options, &error);
    EXPECT_GE(index, 0) << error;
    return index;
}

KeyOptions SimTest::Model(std::string model, uint32_t sizeMb) {
    KeyOptions o;
    o.model = std::move(model);
    o.sizeMb = sizeMb;
    return o;
}

}  // namespace quorvan::sim::test
