// SPDX-License-Identifier: GPL-3.0-or-later
// Device interfaces, the walk up the device tree to a unit's USB device, and the hub driver's
// requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "FakeWin32.h"
#include "platform/windows/WindowsSystem.h"

// After windows.h.
#include <usbioctl.h>

namespace quorvan::platform::windows_backend::testing {
namespace {

// These are the three control codes that the hub fake in HubTest answers. HubTest checks that each
// request WindowsSystem sends carries the expected code and buffer sizes.
constexpr DWORD kNodeInformation = 0x220408;
constexpr DWORD kDescriptorFromNode = 0x220410;
constexpr DWORD kDriverKeyName = 0x220420;

// The serial number AA01 reappears in the instance ids of this key's units, such as AA01&0.
const std::wstring kKey1Device = L"USB\\VID_090C&PID_1000\\AA01";
// A second key with the same serial number on another port: the hub driver gives it an instance
// id of its port instead.
const std::wstring kKey2Device = L"USB\\VID_090C&PID_1000\\5&2F0A1B&0&2";
// A composite device: its storage hangs below one of its interfaces.
const std::wstring kKey3Device = L"USB\\VID_1234&PID_5678\\KEY3";

// Builds an interface path in lower case from a unit kind, an instance id and a class GUID, in the
// form the fake enumerates and opens.
std::wstring Path(const std::wstring& kind, const std::wstring& instance, const wchar_t* guid) {
    return L"\\\\?\\usbstor#" + kind + L"&ven_smi&prod_usb_disk&rev_1100#" + instance + L"#" + guid;
}
constexpr const wchar_t* kCdRomGuid = L"{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr const wchar_t* kDiskGuid = L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Maps each device instance to its parent and instance id. Instance 1 is the root hub. 100
        // and 200 are the two keys, and 300 is the composite key, whose disk 302 hangs below its
        // interface 301. 400 is a disk under the PCI controller 401 and has no USB ancestor.
        api->tree = {
            {1, {0, L"USB\\ROOT_HUB30\\4&1B2C3D&0&0"}},
            {100, {1, kKey1Device}},
            {101, {100, L"USBSTOR\\CDROM&VEN_SMI&PROD_USB_DISK&REV_1100\\AA01&0"}},
            {102, {100, L"USBSTOR\\DISK&VEN_SMI&PROD_USB_DISK&REV_1100\\AA01&1"}},
            {200, {1, kKey2Device}},
            {201, {200, L"USBSTOR\\CDROM&VEN_SMI&PROD_USB_DISK&REV_1100\\6&3A&0&0"}},
            {202, {200, L"USBSTOR\\DISK&VEN_SMI&PROD_USB_DISK&REV_1100\\6&3A&0&1"}},
            {300, {1, kKey3Device}},
            {301, {300, L"USB\\VID_1234&PID_5678&MI_00\\6&9&0&0000"}},
            {302, {301, L"USBSTOR\\DISK&VEN_SMI&PROD_USB_DISK&REV_1100\\7&1&0"}},
            {400, {401, L"SCSI\\DISK&VEN_ATA&PROD_SSD\\4&1&0&000000"}},
            {401, {0, L"PCI\\VEN_8086&DEV_A102\\3&11583659&0&B8"}},
        };
        // Each unit is given its interface class, the path built above, its instance in the tree,
        // its device type, a device number and a drive letter.
        AddUnit(kCdRomInterface, Path(L"cdrom", L"aa01&0", kCdRomGuid), 101, FILE_DEVICE_CD_ROM, 0,
                'E');
        AddUnit(kDiskInterface, Path(L"disk", L"aa01&1", kDiskGuid), 102, FILE_DEVICE_DISK, 1, 'F');
        AddUnit(kCdRomInterface, Path(L"cdrom", L"6&3a&0&0", kCdRomGuid), 201, FILE_DEVICE_CD_ROM,
                1, 'G');
        AddUnit(kDiskInterface, Path(L"disk", L"6&3a&0&1", kDiskGuid), 202, FILE_DEVICE_DISK, 2,
                'H');
        AddUnit(kDiskInterface, Path(L"disk", L"7&1&0", kDiskGuid), 302, FILE_DEVICE_DISK, 3, 'I');
        AddUnit(kDiskInterface,
                L"\\\\?\\scsi#disk&ven_ata&prod_ssd#4&1&0&000000#" + std::wstring(kDiskGuid), 400,
                FILE_DEVICE_DISK, 0, 'C');
        system = std::make_unique<WindowsSystem>(api);
    }

    void AddUnit(const GUID& interfaceClass, const std::wstring& path, DEVINST instance, DWORD type,
                 DWORD number, char letter) {
        // Registers the interface, then makes both the interface path and `\\.\X:` answer as the
        // same storage device with the same type and number. The letter's bit in `logicalDrives`
        // is letter minus 'A'; for example, 'E' sets bit 4 (0x10). A letter of 0 leaves the unit
        // without a drive.
        api->interfaces.push_back({interfaceClass, path, instance});
        api->AddStorage(path, type, number);
        if (letter != 0) {
            api->AddStorage(std::wstring(L"\\\\.\\") + static_cast<wchar_t>(letter) + L":", type,
                            number);
            api->logicalDrives |= 1u << (letter - 'A');
        }
    }

    std::shared_ptr<FakeWin32> api = std::make_shared<FakeWin32>();
    std::unique_ptr<WindowsSystem> system;
};

// Each letter must map to "usb:" plus the instance id of the nearest USB device above its unit.
// 'I' has to pass through the composite device's interface to reach 300.
TEST_F(DevicesTest, PhysicalDeviceIsTheUsbDeviceAboveTheUnit) {
    auto& volumes = system->GetVolumes();
    const std::string key1 = "usb:" + Narrow(kKey1Device);
    const std::string key2 = "usb:" + Narrow(kKey2Device);
    // One key's two units are one device; two keys with one serial number stay two.
    EXPECT_EQ(volumes.PhysicalDevice('E'), key1);
    EXPECT_EQ(volumes.PhysicalDevice('F'), key1);
    EXPECT_EQ(volumes.PhysicalDevice('G'), key2);
    EXPECT_EQ(volumes.PhysicalDevice('H'), key2);
    EXPECT_EQ(volumes.PhysicalDevice('I'), "usb:" + Narrow(kKey3Device));
    EXPECT_EQ(volumes.PhysicalDevice('C'), std::nullopt);  // not on USB
    EXPECT_EQ(volumes.PhysicalDevice('Q'), std::nullopt);  // no drive
    // Zero open handles and zero open sets mean that every handle and device-information set
    // opened during the lookups was closed again.
    EXPECT_EQ(api->openHandles, 0);
    EXPECT_EQ(api->openSets, 0);
}

TEST_F(DevicesTest, UnitsListEveryUsbUnitWithOrWithoutALetter) {
    // A fourth key whose disk has no drive letter.
    api->tree[500] = {1, L"USB\\VID_090C&PID_1000\\NOLETTER"};
    api->tree[501] = {500, L"USBSTOR\\DISK&VEN_SMI&PROD_USB_DISK&REV_1100\\NOLETTER&0"};
    const std::wstring hidden = Path(L"disk", L"noletter&0", kDiskGuid);
    AddUnit(kDiskInterface, hidden, 501, FILE_DEVICE_DISK, 4, 0);

    // The expected order follows the order in which the interfaces were registered. 'C' is absent
    // because its disk has no USB device above it.
    const auto units = system->GetVolumes().Units();
    std::vector<std::pair<std::string, char>> seen;
    for (const auto& unit : units) {
        seen.emplace_back(unit.device, unit.letter);
    }
    const std::string key1 = "usb:" + Narrow(kKey1Device);
    const std::string key2 = "usb:" + Narrow(kKey2Device);
    const std::string key3 = "usb:" + Narrow(kKey3Device);
    const std::string key4 = "usb:USB\\VID_090C&PID_1000\\NOLETTER";
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, char>>{
                  {key1, 'E'}, {key1, 'F'}, {key2, 'G'}, {key2, 'H'}, {key3, 'I'}, {key4, 0}}));
    EXPECT_EQ(units.back().unit, Narrow(hidden));

    // Lent a letter, the unit opens through its interface path and keeps its device.
    const UnitAliases aliases({units.back().unit});
    ASSERT_EQ(aliases.Letters(), std::vector<char>{'X'});
    EXPECT_EQ(system->GetVolumes().PhysicalDevice('X'), key4);
    api->opens.clear();
    auto volume = system->GetVolumes().Open('X');
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(api->opens.back().name, hidden);
}

TEST_F(DevicesTest, InterfacePathsOfAClass) {
    auto& interfaces = system->GetDeviceInterfaces();
    // The GUID as the library writes it, in either case.
    EXPECT_EQ(interfaces.InterfacePath("{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}", 0),
              Narrow(Path(L"cdrom", L"aa01&0", kCdRomGuid)));
    EXPECT_EQ(interfaces.InterfacePath("{53f56308-b6bf-11d0-94f2-00a0c91efb8b}", 1),
              Narrow(Path(L"cdrom", L"6&3a&0&0", kCdRomGuid)));
    EXPECT_EQ(interfaces.InterfacePath("{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}", 2), std::nullopt);
    EXPECT_EQ(interfaces.InterfacePath("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}", 3),
              Narrow(L"\\\\?\\scsi#disk&ven_ata&prod_ssd#4&1&0&000000#" + std::wstring(kDiskGuid)));
    // A class with no registered interfaces gives no path.
    EXPECT_EQ(interfaces.InterfacePath("{A5DCBF10-6530-11D2-901F-00C04FB951ED}", 0), std::nullopt);
    // Every enumeration has to ask only for present devices and for interfaces, not for device
    // instances.
    for (const DWORD flags : api->classDevsFlags) {
        EXPECT_EQ(flags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    }
    EXPECT_EQ(api->openSets, 0);
    // No GUID, no enumeration.
    const size_t asked = api->classDevsFlags.size();
    // These texts have no braces, too few groups, an extra digit, or a character that is not hex.
    // Each must be rejected before any class enumeration, which is why the number of recorded
    // enumerations must not change.
    for (const char* text :
         {"", "53F56308-B6BF-11D0-94F2-00A0C91EFB8B", "{53F56308-B6BF-11D0-94F2}",
          "{53F56308-B6BF-11D0-94F200A0C91EFB8B0}", "{G3F56308-B6BF-11D0-94F2-00A0C91EFB8B}"}) {
        EXPECT_EQ(interfaces.InterfacePath(text, 0), std::nullopt) << text;
    }
    EXPECT_EQ(api->classDevsFlags.size(), asked);
}

TEST_F(DevicesTest, InterfacesOpenWithTheAccessAsked) {
    const std::wstring path = Path(L"disk", L"aa01&1", kDiskGuid);
    struct Case {
        DeviceAccess access;
        DWORD rights;
        DWORD share;
    };
    // A query asks for no rights and no sharing. Only a read shares reading with other openers.
    const Case cases[] = {{DeviceAccess::Query, 0, 0},
                          {DeviceAccess::Read, GENERIC_READ, FILE_SHARE_READ},
                          {DeviceAccess::Execute, GENERIC_EXECUTE, 0}};
    for (const Case& c : cases) {
        api->opens.clear();
        auto handle = system->GetDeviceInterfaces().Open(Narrow(path), c.access);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(api->opens.size(), 1u);
        EXPECT_EQ(api->opens[0].name, path);
        EXPECT_EQ(api->opens[0].access, c.rights);
        EXPECT_EQ(api->opens[0].share, c.share);
        EXPECT_EQ(api->opens[0].disposition, static_cast<DWORD>(OPEN_EXISTING));
        // FILE_DEVICE_DISK is 7, so the type shifted left by 16 combined with disk number 1 gives
        // 0x70001.
        EXPECT_EQ(handle->DeviceNumber(), 0x70001u);  // disk 1
    }
    // A path the fake never registered cannot be opened. The zero handle count afterwards shows
    // that each handle from the loop was closed when it went out of scope.
    EXPECT_EQ(system->GetDeviceInterfaces().Open("\\\\?\\usb#gone", DeviceAccess::Read), nullptr);
    EXPECT_EQ(api->openHandles, 0);
}

// A hub with four ports: the key's USB device at port 3, nothing at the others.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        api->devices.push_back(kHub);
        // The hook is bound to `this`, so a test can change `nodeType`, `descriptorError` or
        // `answerBytes` between calls and the next request sees the change.
        api->ioctl = [this](const FakeWin32::Ioctl& call) { return Answer(call); };
        system = std::make_unique<WindowsSystem>(api);
        hub = system->GetDeviceInterfaces().Open(Narrow(kHub), DeviceAccess::Read);
        ASSERT_NE(hub, nullptr);
    }

    FakeWin32::Answer Answer(const FakeWin32::Ioctl& call) {
        if (call.code == kNodeInformation) {
            // The node-information request must use exactly the size of USB_NODE_INFORMATION for
            // both buffers.
            if (call.inSize != sizeof(USB_NODE_INFORMATION) ||
                call.outSize != sizeof(USB_NODE_INFORMATION)) {
                return {ERROR_INVALID_PARAMETER, 0};
            }
            auto* node = static_cast<USB_NODE_INFORMATION*>(call.out);
            node->NodeType = nodeType;
            node->u.HubInformation.HubDescriptor.bDescriptorLength = 9;
            node->u.HubInformation.HubDescriptor.bDescriptorType = 0x29;
            node->u.HubInformation.HubDescriptor.bNumberOfPorts = 4;
            return {0, sizeof(USB_NODE_INFORMATION)};
        }
        // Every other request starts with a 32-bit port number (ConnectionIndex) at byte 0 of its
        // input.
        const uint32_t port = At<uint32_t>(call.input, 0);
        if (call.code == kDriverKeyName) {
            if (port != 3) {
                return {ERROR_INVALID_PARAMETER, 0};
            }
            auto* name = static_cast<USB_NODE_CONNECTION_DRIVERKEY_NAME*>(call.out);
            // The 8 bytes hold the port number and ActualLength, followed by the name and its
            // terminator in UTF-16. This 43-character key gives 8 + 44 * 2 = 96.
            const DWORD needed = 8 + (driverKey.size() + 1) * 2;
            name->ActualLength = needed;
            // If the buffer is too small, only the fixed structure comes back, with the needed
            // length in ActualLength and an empty name. This is the first step of the two-step
            // query.
            if (call.outSize < needed) {
                name->DriverKeyName[0] = 0;
                return {0, sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME)};
            }
            std::wcscpy(name->DriverKeyName, driverKey.c_str());
            return {0, needed};
        }
        if (call.code == kDescriptorFromNode) {
            if (port != 3 || descriptorError != 0) {
                return {port != 3 ? DWORD{ERROR_INVALID_PARAMETER} : descriptorError, 0};
            }
            auto* bytes = static_cast<uint8_t*>(call.out);
            // The input holds the port at 0, the eight setup bytes at 4..11 (so the 16-bit length
            // sits at 10) and data from 12. The fake writes 0x40 + i into each data byte so a test
            // can check each byte's position. It returns 12 plus the smaller of the asked length
            // and `answerBytes`; for example, 64 asked with 10 available returns 22.
            const uint16_t length = At<uint16_t>(call.input, 10);
            for (uint16_t i = 0; i < length && i < answerBytes; ++i) {
                bytes[12 + i] = static_cast<uint8_t>(0x40 + i);
            }
            return {0, static_cast<DWORD>(12 + std::min<size_t>(length, answerBytes))};
        }
        return {ERROR_INVALID_FUNCTION, 0};
    }

    const std::wstring kHub =
        L"\\\\?\\usb#root_hub30#4&1b2c3d&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    // The fixed answer for port 3, which is the only port with a device.
    std::wstring driverKey = L"{36fc9e60-c465-11cf-8056-444553540000}\\0012";
    USB_HUB_NODE nodeType = UsbHub;
    DWORD descriptorError = 0;
    // How many data bytes the fake hands back, however many are asked for.
    size_t answerBytes = 64;
    std::shared_ptr<FakeWin32> api = std::make_shared<FakeWin32>();
    std::unique_ptr<WindowsSystem> system;
    std::unique_ptr<DeviceHandle> hub;
};

TEST_F(HubTest, PortCountFromTheNodeInformation) {
    EXPECT_EQ(hub->HubPortCount(), 4);
    ASSERT_EQ(api->ioctls.size(), 1u);
    EXPECT_EQ(api->ioctls[0].code, kNodeInformation);
    // 76 is sizeof(USB_NODE_INFORMATION) in this build, and it is used for both buffers.
    EXPECT_EQ(api->ioctls[0].inSize, 76u);
    EXPECT_EQ(api->ioctls[0].outSize, 76u);
    // A node that answers but is not a hub gives no port count. A request that fails gives no port
    // count either.
    nodeType = UsbMIParent;  // not a hub
    EXPECT_EQ(hub->HubPortCount(), std::nullopt);
    api->ioctl = [](const FakeWin32::Ioctl&) {
        return FakeWin32::Answer{ERROR_INVALID_FUNCTION, 0};
    };
    EXPECT_EQ(hub->HubPortCount(), std::nullopt);
}

TEST_F(HubTest, DriverKeyNameIsAskedForItsLengthThenRead) {
    EXPECT_EQ(hub->DriverKeyName(3), "{36fc9e60-c465-11cf-8056-444553540000}\\0012");
    ASSERT_EQ(api->ioctls.size(), 2u);
    for (const auto& call : api->ioctls) {
        EXPECT_EQ(call.code, kDriverKeyName);
        EXPECT_EQ(At<uint32_t>(call.input, 0), 3u);  // ConnectionIndex
    }
    // The first call sizes both buffers at 10 bytes: the port, ActualLength and one UTF-16
    // character. The second call uses the full length that the first call reported.
    EXPECT_EQ(api->ioctls[0].inSize, 10u);
    EXPECT_EQ(api->ioctls[0].outSize, 10u);
    const DWORD full = 8 + (driverKey.size() + 1) * 2;
    EXPECT_EQ(api->ioctls[1].inSize, full);
    EXPECT_EQ(api->ioctls[1].outSize, full);
    EXPECT_EQ(hub->DriverKeyName(1), std::nullopt);  // nothing attached
}

TEST_F(HubTest, DescriptorRequestSendsTheSetupPacketInWireOrder) {
    // The setup bytes go out exactly as given. Bytes 6..7 are the little-endian length 0x0040,
    // which is 64 and matches `data`.
    const UsbSetupPacket security = {0x80, 0x06, 0x00, 0xC0, 0x00, 0x00, 0x40, 0x00};
    std::array<uint8_t, 64> data{};
    const auto outcome = hub->DescriptorRequest(3, security, data);
    ASSERT_EQ(api->ioctls.size(), 1u);
    const auto& call = api->ioctls[0];
    EXPECT_EQ(call.code, kDescriptorFromNode);
    // 12 bytes of port and setup packet followed by the 64 data bytes.
    EXPECT_EQ(call.inSize, 12u + 64);
    EXPECT_EQ(call.outSize, 12u + 64);
    EXPECT_EQ(At<uint32_t>(call.input, 0), 3u);
    EXPECT_EQ(std::vector<uint8_t>(call.input.begin() + 4, call.input.begin() + 12),
              std::vector<uint8_t>(security.begin(), security.end()));
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.bytesTransferred, 64u);
    EXPECT_EQ(data[0], 0x40);
    EXPECT_EQ(data[63], 0x40 + 63);

    // A short answer fills what it holds; the login request asks for one byte.
    answerBytes = 10;
    data.fill(0);
    EXPECT_EQ(hub->DescriptorRequest(3, security, data).bytesTransferred, 10u);
    // Byte 9 is the tenth byte written, 0x40 + 9. Byte 10 keeps the 0 it was filled with.
    EXPECT_EQ(data[9], 0x49);
    EXPECT_EQ(data[10], 0);
    std::array<uint8_t, 1> one{};
    EXPECT_TRUE(hub->DescriptorRequest(3, {0x80, 0x06, 0x00, 0xC1, 0, 0, 0x01, 0}, one).accepted);
    // 12 header bytes plus the single data byte.
    EXPECT_EQ(api->ioctls.back().inSize, 13u);
}

TEST_F(HubTest, RefusedDescriptorRequestKeepsTheSystemError) {
    // A refused request must report no bytes and pass the system's error code through unchanged.
    for (const DWORD error : {DWORD{ERROR_GEN_FAILURE}, DWORD{ERROR_SEM_TIMEOUT}}) {
        descriptorError = error;
        std::array<uint8_t, 64> data{};
        const auto outcome =
            hub->DescriptorRequest(3, {0x80, 0x06, 0x00, 0xC0, 0, 0, 0x40, 0}, data);
        EXPECT_FALSE(outcome.accepted);
        EXPECT_EQ(outcome.osError, static_cast<int>(error));
        EXPECT_EQ(outcome.bytesTransferred, 0u);
    }
    descriptorError = 0;
    std::array<uint8_t, 64> data{};
    // Port 2 has nothing attached, and the fake refuses it with ERROR_INVALID_PARAMETER.
    const auto empty = hub->DescriptorRequest(2, {0x80, 0x06, 0x00, 0xC0, 0, 0, 0x40, 0}, data);
    EXPECT_FALSE(empty.accepted);
    EXPECT_EQ(empty.osError, ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace quorvan::platform::windows_backend::testing
