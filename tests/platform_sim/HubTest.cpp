// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's USB hubs and what it publishes without rights, driven as the system's hub
// driver and setup API would be: raw setup packets to a port, interface paths, device keys and
// the drive-letter table, and volumes that a standard user cannot open.
#include <gtest/gtest.h>

#include "SimTestSupport.h"

namespace quorvan::sim::test {
namespace {

constexpr platform::UsbSetupPacket SetupPacket(uint8_t type, uint16_t length) {
    return {kRequestTypeDeviceIn,
            kGetDescriptor,
            0x00,
            type,
            0x00,
            0x00,
            static_cast<uint8_t>(length & 0xFF),
            static_cast<uint8_t>(length >> 8)};
}

class HubTest : public SimTest {
protected:
    std::unique_ptr<platform::DeviceHandle> Hub(uint32_t hub) {
        return machine->GetDeviceInterfaces().Open(SimMachine::HubPath(hub),
                                                   platform::DeviceAccess::Read);
    }
};

TEST_F(HubTest, DescriptorAnswersComeFromTheKeysRecordAndState) {
    KeyOptions options = Model("SM3255");
    options.layout = LayoutRequest{3, 0, 64, 64, std::nullopt};
    options.password = "pw";
    options.hint = "sixteen-byte-hnt";
    options.hub = 2;
    options.port = 4;
    const int key = Add(options);
    auto hub = Hub(2);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->HubPortCount(), kPortsPerHub);

    std::vector<uint8_t> answer(64, 0xEE);
    ASSERT_TRUE(hub->DescriptorRequest(4, SetupPacket(kSecurityDescriptor, 64), answer).accepted);
    // The record of the 9..15 group lives in CID bytes 512..1023.
    const auto cid = machine->ReadBlock(key, Block::Cid);
    EXPECT_EQ(answer[0], 64);
    EXPECT_EQ(answer[1], kSecurityDescriptor);
    EXPECT_TRUE(std::equal(answer.begin() + 2, answer.begin() + 16, cid.begin() + 512 + 66));
    EXPECT_EQ(answer[16], 1);  // a password is set
    EXPECT_EQ(Text(answer, 17, 16), "sixteen-byte-hnt");
    EXPECT_EQ(answer[33], 0);  // the hint always ends

    std::vector<uint8_t> one(1);
    EXPECT_TRUE(hub->DescriptorRequest(4, SetupPacket(kOpenDescriptor, 1), one).accepted);
    EXPECT_TRUE(machine->LoggedIn(key));
    EXPECT_TRUE(UnitAttention(machine->LettersOf(key).back()));
    EXPECT_TRUE(hub->DescriptorRequest(4, SetupPacket(kCloseDescriptor, 1), one).accepted);
    EXPECT_FALSE(machine->LoggedIn(key));

    // Stalled: an unknown type, a port without a key, a malformed request.
    EXPECT_FALSE(hub->DescriptorRequest(4, SetupPacket(0xC3, 1), one).accepted);
    EXPECT_FALSE(hub->DescriptorRequest(5, SetupPacket(kOpenDescriptor, 1), one).accepted);
    auto bad = SetupPacket(kOpenDescriptor, 1);
    bad[0] = 0xC0;  // a vendor request type in place of the standard one
    EXPECT_FALSE(hub->DescriptorRequest(4, bad, one).accepted);
}

TEST_F(HubTest, AKeyWithoutSecurityAreaStallsLoginAndLogout) {
    const int key = Add(Model("3257EN", 64));
    auto hub = Hub(1);
    std::vector<uint8_t> one(1);
    const uint32_t port = machine->HubPortOf(key).second;
    EXPECT_FALSE(hub->DescriptorRequest(port, SetupPacket(kOpenDescriptor, 1), one).accepted);
    EXPECT_FALSE(hub->DescriptorRequest(port, SetupPacket(kCloseDescriptor, 1), one).accepted);
    std::vector<uint8_t> answer(64);
    EXPECT_TRUE(
        hub->DescriptorRequest(port, SetupPacket(kSecurityDescriptor, 64), answer).accepted);
    EXPECT_EQ(answer[16], 0);  // no password set
}

TEST_F(HubTest, PortsAreTakenOnceAndDefaultToTheFirstFree) {
    KeyOptions first = Model("3257EN", 64);
    first.port = 1;
    Add(first);
    const int second = Add(Model("3257EN", 64));
    EXPECT_EQ(machine->HubPortOf(second), std::make_pair(1u, 2u));
    std::string error;
    EXPECT_LT(machine->AddKey(first, &error), 0);
    EXPECT_NE(error.find("already holds a key"), std::string::npos);
    KeyOptions offHub = Model("3257EN", 64);
    offHub.hub = kHubCount + 1;
    EXPECT_LT(machine->AddKey(offHub, &error), 0);
}

TEST_F(HubTest, AStandardUserCannotOpenVolumesButSeesTheirNumbers) {
    const int key = Add(Model("3257EN", 64));
    const char letter = machine->LettersOf(key).front();
    machine->SetUser("user", platform::kUserPrivUser);
    EXPECT_FALSE(machine->GetVolumes().Open(letter));
    EXPECT_TRUE(machine->GetVolumes().DeviceNumber(letter));
    machine->SetUser("user", platform::kUserPrivAdmin);
    EXPECT_TRUE(machine->GetVolumes().Open(letter));
}

TEST_F(HubTest, PublishedRegistryAndLetterTable) {
    KeyOptions options = Model("3257EN", 64);
    options.serial = "";
    const int key = Add(options);
    const char letter = machine->LettersOf(key).front();
    auto& reg = machine->GetRegistry();
    const auto root = platform::RegistryRoot::LocalMachine;
    const auto usb = machine->GetDeviceInterfaces().InterfacePath(kUsbDeviceInterfaceClass, 0);
    ASSERT_TRUE(usb);
    EXPECT_EQ(usb->rfind("\\\\?\\usb#vid_090c&pid_1000#5&", 0), 0u) << *usb;
    // A key without serial number: its instance comes from the port, and it names a prefix for
    // its storage units.
    const auto prefix = reg.ReadString(
        root, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_090C&PID_1000\\" + usb->substr(26, 14),
        "ParentIdPrefix");
    ASSERT_TRUE(prefix);
    const auto disk = machine->GetDeviceInterfaces().InterfacePath(kDiskInterfaceClass, 0);
    ASSERT_TRUE(disk);
    EXPECT_NE(disk->find("#" + *prefix + "&0#"), std::string::npos) << *disk;
    const auto entry = reg.ReadBinary(root, "SYSTEM\\MountedDevices",
                                      std::string("\\DosDevices\\") + letter + ":");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size() % 2, 0u);
    EXPECT_EQ((*entry)[1], 0);  // UTF-16LE
    EXPECT_FALSE(reg.ReadBinary(root, "SYSTEM\\MountedDevices", "\\DosDevices\\W:"));
}

}  // namespace
}  // namespace quorvan::sim::test
