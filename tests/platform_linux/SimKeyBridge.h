// SPDX-License-Identifier: GPL-3.0-or-later
// A key of the standard fake tree that is a simulated key: the fake kernel's sg nodes of key A
// (sr0 and sdb) reach a simulated 3257EN, so identification and every command run as on a real
// key through the Linux backend, while the fake tree says what holds the key's units.
#pragma once

#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "FakeKernel.h"
#include "device/Library.h"
#include "library/Operations.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/sim/SimMachine.h"
#include "security/PasswordDigest.h"

namespace quorvan::platform::linux_backend::testing {

class SimKeyBridge : public ::testing::Test {
protected:
    void TearDown() override { platform::Install(nullptr); }

    // Key A as a simulated 3257EN in mode 4 (CD-ROM area, public and security area) with a
    // password set, logged in when asked. The setup runs on the simulated machine itself.
    void MakeKey(bool loggedIn) {
        machine = sim::SimMachine::CreateInMemory();
        sim::KeyOptions options;
        options.sizeMb = 256;
        options.layout = sim::LayoutRequest{4, 16, 100, 100, 8};
        std::string error;
        ASSERT_EQ(machine->AddKey(options, &error), 0) << error;
        const auto letters = machine->LettersOf(0);
        ASSERT_EQ(letters.size(), 2u);
        simLetters = {{"/dev/sg1", letters[0]}, {"/dev/sg2", letters[1]}};

        platform::Install(machine);
        device::ResetLibraryState();
        ASSERT_EQ(SetSecurityPassword(password, "hint", letters[1]), 1);
        if (loggedIn) {
            ASSERT_EQ(SecurityAreaLogin(password, letters[1]), 1);
        }
        ASSERT_EQ(machine->LoggedIn(0), loggedIn);

        tree = std::make_unique<FakeTree>();
        BuildStandardTree(*tree);
        image = tree->Root() / "image.iso";
        std::ofstream(image, std::ios::binary) << std::string(64 * 1024, 'Z');
        kernel = std::make_shared<FakeKernel>(tree->Root());
        kernel->sgAnswer = [this](sg_io_hdr& header) { Forward(header); };
        system = std::make_shared<LinuxSystem>(kernel);
        platform::Install(system);
        device::ResetLibraryState();
    }

    // Sends an SG_IO request on to the simulated unit behind the node and writes the outcome
    // back as the sg driver would.
    void Forward(sg_io_hdr& header) {
        const auto unit = simLetters.find(kernel->sgCalls.back().path);
        if (unit == simLetters.end()) {
            header.host_status = 0x01;  // DID_NO_CONNECT: the other units answer nothing
            return;
        }
        PassThroughRequest request;
        std::copy_n(header.cmdp, header.cmd_len, request.cdb.begin());
        request.cdbLength = header.cmd_len;
        request.direction = header.dxfer_direction == SG_DXFER_FROM_DEV ? DataDirection::In
                            : header.dxfer_direction == SG_DXFER_TO_DEV ? DataDirection::Out
                                                                        : DataDirection::None;
        request.data = {static_cast<uint8_t*>(header.dxferp), header.dxfer_len};
        auto volume = machine->GetVolumes().Open(unit->second);
        ASSERT_NE(volume, nullptr);
        const auto outcome = volume->PassThrough(request);
        header.host_status = outcome.systemOk ? outcome.transportStatus : 0x01;  // DID_NO_CONNECT
        header.status = outcome.scsiStatus;
        header.sb_len_wr = std::min<unsigned char>(header.mx_sb_len, outcome.senseLength);
        std::copy_n(outcome.sense.begin(), header.sb_len_wr, header.sbp);
        header.resid = static_cast<int>(header.dxfer_len - outcome.bytesTransferred);
    }

    std::unique_ptr<FakeTree> tree;
    fs::path image;
    std::shared_ptr<FakeKernel> kernel;
    std::shared_ptr<LinuxSystem> system;
    std::shared_ptr<sim::SimMachine> machine;
    std::map<std::string, char> simLetters;
    const PasswordDigest password = security::MakePasswordDigest("secret");
};

}  // namespace quorvan::platform::linux_backend::testing
