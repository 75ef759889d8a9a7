// SPDX-License-Identifier: GPL-3.0-or-later
// The path for users without administrator rights through the Linux backend: the library's own
// port map, user-mode listing and hub requests run unchanged on what the backend publishes from
// the fake sysfs tree, and the hub's descriptor requests reach a simulated key through its USB
// device node.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "FakeKernel.h"
#include "SimKeyBridge.h"
#include "device/AdminCheck.h"
#include "device/Discovery.h"
#include "device/Interfaces.h"
#include "device/Library.h"
#include "library/Operations.h"
#include "platform/linux/LinuxSystem.h"
#include "platform/linux/Published.h"
#include "security/HubPortMap.h"
#include "security/PasswordRecord.h"

namespace quorvan::platform::linux_backend::testing {
namespace {

// "/dev/bus/usb/BBB/DDD" of a USB device of the fake tree.
std::string UsbNodeOf(const FakeTree& tree, const std::string& port) {
    const auto read = [&](const char* name) {
        std::string text = RealSyscalls(tree.Root()).ReadText(tree.UsbDir(port) / name).value();
        return std::stoi(text);
    };
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", read("busnum"), read("devnum"));
    return node;
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

void DenySgNodes(FakeKernel& kernel) {
    for (int i = 0; i < 10; ++i) {
        kernel.openErrors["/dev/sg" + std::to_string(i)] = EACCES;
    }
}

// The device the hub that the last scan found has at the port it found, as its driver key.
std::optional<std::string> ScannedDeviceDriverKey() {
    const std::string hub(device::Library().deviceName.data());
    if (hub.empty()) {
        return std::nullopt;
    }
    auto handle = CurrentSystem().GetDeviceInterfaces().Open(hub, DeviceAccess::Read);
    if (!handle) {
        return std::nullopt;
    }
    return handle->DriverKeyName(static_cast<uint32_t>(device::Library().nPortIndex));
}

// Key A of the standard tree is a simulated key with password and hint; the user may open its USB
// device node but none of the sg nodes.
class HubPath : public SimKeyBridge {
protected:
    void SetUp() override {
        MakeKey(false);
        DenySgNodes(*kernel);
        keyNode = UsbNodeOf(*tree, "1-2");
        kernel->usbAnswer = [this](const std::string& node, const std::array<uint8_t, 8>& setup,
                                   std::span<uint8_t> data) {
            if (node != keyNode) {
                return SysResult{-1, EPIPE};
            }
            const auto [hub, port] = machine->HubPortOf(0);
            auto handle = machine->GetDeviceInterfaces().Open(sim::SimMachine::HubPath(hub),
                                                              DeviceAccess::Read);
            const UsbRequestOutcome outcome = handle->DescriptorRequest(port, setup, data);
            return outcome.accepted ? SysResult{static_cast<int>(outcome.bytesTransferred), 0}
                                    : SysResult{-1, outcome.osError};
        };
    }

    std::string keyNode;
};

TEST_F(HubPath, HintLoginAndLogoutReachTheKeyThroughItsUsbNodeOnly) {
    ASSERT_EQ(device::IsNonAdminUser(), 1);

    std::array<char, 17> hint{};
    EXPECT_EQ(GetPasswordHint(hint, 'E'), 1);
    EXPECT_STREQ(hint.data(), "hint");

    EXPECT_EQ(SecurityAreaLogin(security::MakePasswordDigest("wrong"), 'E'), 0);
    EXPECT_FALSE(machine->LoggedIn(0));
    // Either unit's letter finds the key's port.
    EXPECT_EQ(SecurityAreaLogin(password, 'D'), 1);
    EXPECT_TRUE(machine->LoggedIn(0));
    EXPECT_EQ(SecurityAreaLogin(security::LogoutValue(), 'E'), 0);
    EXPECT_FALSE(machine->LoggedIn(0));

    // Security reads for the hint and the two logins, one open request, one close request; the
    // wrong password sent no open request.
    using Setup = std::array<uint8_t, 8>;
    const Setup read{0x80, 0x06, 0x00, 0xC0, 0x00, 0x00, 0x40, 0x00};
    const Setup open{0x80, 0x06, 0x00, 0xC1, 0x00, 0x00, 0x01, 0x00};
    const Setup close{0x80, 0x06, 0x00, 0xC2, 0x00, 0x00, 0x01, 0x00};
    std::vector<Setup> sent;
    for (const UsbControlCall& call : kernel->usbCalls) {
        EXPECT_EQ(call.path, keyNode);
        sent.push_back(call.setup);
    }
    EXPECT_EQ(sent, (std::vector<Setup>{read, read, read, open, close}));
    for (const OpenCall& call : kernel->opens) {
        if (call.path.starts_with("/dev/bus/usb/")) {
            EXPECT_EQ(call.flags & O_ACCMODE, O_RDWR);
        } else {
            // Nothing but the rights probe of the sg nodes, which fails.
            EXPECT_TRUE(call.path.starts_with("/dev/sg")) << call.path;
        }
    }
    EXPECT_TRUE(kernel->OpenPaths().empty());
}

TEST_F(HubPath, UsbNodeWithoutAccessFailsTheLoginAndNamesTheNode) {
    kernel->openErrors[keyNode] = EACCES;
    EXPECT_EQ(SecurityAreaLogin(password, 'E'), 0);
    EXPECT_FALSE(machine->LoggedIn(0));
    EXPECT_TRUE(kernel->usbCalls.empty());
    const auto notice = system->TakeNotice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("cannot open " + keyNode + ": Permission denied"), std::string::npos)
        << *notice;
}

TEST_F(HubPath, HubSendsOnlyStandardDescriptorRequestsToAnOccupiedPort) {
    const Published published = system->GetBackend().Publish();
    ASSERT_EQ(published.hubs.size(), 1u);
    auto hub = system->GetDeviceInterfaces().Open(published.hubs[0].path, DeviceAccess::Read);
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->HubPortCount(), 15);
    EXPECT_EQ(hub->DriverKeyName(2), DriverKeyOf("1-2"));
    EXPECT_EQ(hub->DriverKeyName(9), std::nullopt);  // nothing plugged in there

    std::array<uint8_t, 64> data{};
    struct Case {
        const char* what;
        uint32_t port;
        UsbSetupPacket setup;
        int error;
    };
    for (const Case& c : {
             Case{"SET_CONFIGURATION", 2, {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, EINVAL},
             Case{"a vendor request", 2, {0xC0, 0x06, 0x00, 0xC0, 0x00, 0x00, 0x40, 0x00}, EINVAL},
             Case{"to an interface", 2, {0x81, 0x06, 0x00, 0xC0, 0x00, 0x00, 0x40, 0x00}, EINVAL},
             Case{"an empty port", 9, {0x80, 0x06, 0x00, 0xC0, 0x00, 0x00, 0x40, 0x00}, ENODEV},
         }) {
        SCOPED_TRACE(c.what);
        const UsbRequestOutcome outcome = hub->DescriptorRequest(c.port, c.setup, data);
        EXPECT_FALSE(outcome.accepted);
        EXPECT_EQ(outcome.osError, c.error);
    }
    EXPECT_TRUE(kernel->usbCalls.empty());
    for (const OpenCall& call : kernel->opens) {
        EXPECT_FALSE(call.path.starts_with("/dev/bus/usb/")) << call.path;
    }

    // A device that stalls the request: refused with the transfer's error.
    const UsbRequestOutcome stalled =
        hub->DescriptorRequest(10, {0x80, 0x06, 0x00, 0xC0, 0x00, 0x00, 0x40, 0x00}, data);
    EXPECT_FALSE(stalled.accepted);
    EXPECT_EQ(stalled.osError, EPIPE);
}

// The port map on a machine with keys of every kind: with a serial number, without one, two that
// share one, one behind an external hub, and two on one hub.
class PortMap : public ::testing::Test {
protected:
    void SetUp() override {
        BuildStandardTree(tree);  // D, E: key A (1-2, serial AA01); then key B (1-10, no serial)
        auto nested = MakeUnit("1-5.2", 10, 0, "sdf", "sg6", "8:80");
        nested.serial = "DUP1";
        tree.AddUsbUnit(nested);
        auto sameSerial = MakeUnit("1-6", 11, 0, "sdg", "sg7", "8:96");
        sameSerial.serial = "DUP1";
        tree.AddUsbUnit(sameSerial);
        auto oddSerial = MakeUnit("1-7", 12, 0, "sdh", "sg8", "8:112");
        oddSerial.serial = "AA01 #2";  // not a usable instance
        tree.AddUsbUnit(oddSerial);
        kernel = std::make_shared<FakeKernel>(tree.Root());
        DenySgNodes(*kernel);
        system = std::make_shared<LinuxSystem>(kernel);
        Install(system);
        device::ResetLibraryState();
    }
    void TearDown() override { Install(nullptr); }

    FakeTree tree;
    std::shared_ptr<FakeKernel> kernel;
    std::shared_ptr<LinuxSystem> system;
};

TEST_F(PortMap, EveryLetterFindsTheHubAndPortOfItsOwnKey) {
    // Letters follow the port order: 1-2 (two units), 1-5.2, 1-6, 1-7, 1-10.
    struct Case {
        char letter;
        const char* device;  // what sits at the port the scan finds
        int32_t port;
    };
    for (const Case& c : {Case{'D', "1-2", 2}, Case{'E', "1-2", 2}, Case{'F', "1-5.2", 2},
                          Case{'G', "1-6", 6}, Case{'H', "1-7", 7}, Case{'I', "1-10", 10}}) {
        SCOPED_TRACE(std::string(1, c.letter));
        EXPECT_EQ(security::SMIPortScan(c.letter), 1);
        EXPECT_EQ(device::Library().nPortIndex, c.port);
        EXPECT_EQ(ScannedDeviceDriverKey(), DriverKeyOf(c.device));
    }
    // Key A and key B sit on two ports of one hub; the key behind the external hub does not.
    security::SMIPortScan('E');
    const std::string rootHub(device::Library().deviceName.data());
    security::SMIPortScan('I');
    EXPECT_EQ(std::string(device::Library().deviceName.data()), rootHub);
    security::SMIPortScan('F');
    EXPECT_NE(std::string(device::Library().deviceName.data()), rootHub);

    // No key at the letter: no hub.
    EXPECT_EQ(security::SMIPortScan('K'), 1);
    EXPECT_EQ(device::Library().deviceName[0], '\0');
}

TEST_F(PortMap, UserModeListingGivesTheLettersOfTheRemovableUsbUnits) {
    ASSERT_EQ(device::IsNonAdminUser(), 1);
    std::array<char, 26> letters{};
    const int32_t count = GetSysInfo(letters, std::nullopt, std::nullopt);
    EXPECT_EQ(std::string(letters.data(), static_cast<size_t>(count)), "DEFGHI");
}

TEST(Published, FormsAndLookups) {
    FakeTree tree;
    auto cdrom = MakeUnit("1-2", 6, 0, "sr0", "sg1", "11:0");
    cdrom.scsiVendor = "SMI";
    cdrom.scsiModel = "USB DISK";
    tree.AddUsbUnit(cdrom);
    tree.AddUsbUnit(MakeUnit("2-1", 7, 0, "sdb", "sg2", "8:16"));
    RealSyscalls sys(tree.Root());
    const auto units = ScanUsbUnits(sys);
    ASSERT_EQ(units.size(), 2u);
    const Published published = Publish(sys, units, {'D', 0});

    ASSERT_EQ(published.devices.size(), 2u);
    const PublishedDevice& withoutSerial = published.devices[0];
    EXPECT_EQ(withoutSerial.parentIdPrefix, "7&1-2&0");
    ASSERT_EQ(withoutSerial.units.size(), 1u);
    const PublishedUnit& unit = withoutSerial.units[0];
    EXPECT_EQ(unit.interfacePath,
              "\\\\?\\usbstor#cdrom&ven_smi&prod_usb_disk&rev_#7&1-2&0&0#"
              "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");
    EXPECT_EQ(unit.letter, 'D');
    EXPECT_EQ(unit.volumeId, "8&00b00000&0");
    EXPECT_EQ(published.devices[1].units[0].letter, 0);
    // One hub per bus here; lookups ignore case and a trailing backslash.
    ASSERT_EQ(published.hubs.size(), 2u);
    EXPECT_EQ(published.FindUnitByKey("usbstor\\CDROM&VEN_SMI&PROD_USB_DISK&REV_\\7&1-2&0&0\\"),
              &unit);
    EXPECT_EQ(published.FindDeviceByKey(withoutSerial.enumKey + "\\"), &withoutSerial);
    EXPECT_EQ(published.FindHub(Upper(published.hubs[1].path)), &published.hubs[1]);

    EXPECT_EQ(ChildName("usb3", 4), "3-4");
    EXPECT_EQ(ChildName("3-4", 1), "3-4.1");
    EXPECT_EQ(ChildName("3-4", 0), std::nullopt);
    EXPECT_EQ(ChildName("usbx", 1), std::nullopt);
}

}  // namespace
}  // namespace quorvan::platform::linux_backend::testing
