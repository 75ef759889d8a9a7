// SPDX-License-Identifier: GPL-3.0-or-later
// The library on the Windows backend, with the fake's volumes answered by simulated keys: the
// pass-through requests as the port driver reads them reach the simulated controller, and the
// device tree, the interfaces and the device numbers are those Windows shows for USB keys. Two
// keys with one serial number stay two keys, for an administrator and for a standard user.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

// The library's headers before windows.h, whose WM_USER macro would replace the library's own
// constant of that name.
#include "app/Keys.h"
#include "device/DiskInfo.h"
#include "library/Operations.h"
#include "platform/sim/SimMachine.h"

// The backend and the fake, with windows.h.
#include "FakeWin32.h"
#include "platform/windows/PassThrough.h"
#include "platform/windows/WindowsSystem.h"

namespace quorvan::platform::windows_backend::testing {
namespace {

class SimKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine = sim::SimMachine::CreateInMemory();
        for (int key = 0; key < 2; ++key) {
            sim::KeyOptions options;
            options.sizeMb = 256;
            options.serial = "AA01";  // one serial number for both
            options.layout = sim::LayoutRequest{2, 16, 200, 0, 0};
            std::string error;
            ASSERT_EQ(machine->AddKey(options, &error), key) << error;
            const auto letters = machine->LettersOf(key);
            ASSERT_EQ(letters.size(), 2u);
            AddKey(key, letters[0], letters[1]);
        }
        // A fixed disk that is no key.
        api->AddStorage(L"\\\\.\\C:", FILE_DEVICE_DISK, 0);
        api->logicalDrives |= 1u << 2;
        api->driveTypes[L'C'] = DRIVE_FIXED;
        api->ioctl = [this](const FakeWin32::Ioctl& call) { return Forward(call); };
        system = std::make_shared<WindowsSystem>(api);
        platform::Install(system);
        device::ResetLibraryState();
    }

    void TearDown() override { platform::Install(nullptr); }

    // The key's USB device, its CD-ROM unit at the first letter and its disk at the second.
    void AddKey(int key, char cdrom, char disk) {
        const DEVINST usb = 100 * (key + 1);
        // The second key's serial is not unique: its instance id names its port.
        const std::wstring id =
            key == 0 ? L"USB\\VID_090C&PID_1000\\AA01" : L"USB\\VID_090C&PID_1000\\5&2F0A1B&0&2";
        const std::wstring instance = key == 0 ? L"aa01" : L"6&3a&0";
        api->tree[usb] = {1, id};
        api->tree[usb + 1] = {usb, L"USBSTOR\\CDROM"};
        api->tree[usb + 2] = {usb, L"USBSTOR\\DISK"};
        const std::wstring cdromPath = L"\\\\?\\usbstor#cdrom&ven_smi&prod_usb_disk&rev_1100#" +
                                       instance + L"&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
        const std::wstring diskPath = L"\\\\?\\usbstor#disk&ven_smi&prod_usb_disk&rev_1100#" +
                                      instance + L"&1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
        api->interfaces.push_back({kCdRomInterface, cdromPath, usb + 1});
        api->interfaces.push_back({kDiskInterface, diskPath, usb + 2});
        const auto number = static_cast<DWORD>(key + 1);
        api->AddStorage(cdromPath, FILE_DEVICE_CD_ROM, number);
        api->AddStorage(diskPath, FILE_DEVICE_DISK, number);
        for (const auto& [letter, type, deviceType] :
             {std::tuple{cdrom, DRIVE_CDROM, DWORD{FILE_DEVICE_CD_ROM}},
              std::tuple{disk, DRIVE_REMOVABLE, DWORD{FILE_DEVICE_DISK}}}) {
            const std::wstring volume =
                std::wstring(L"\\\\.\\") + static_cast<wchar_t>(letter) + L":";
            api->AddStorage(volume, deviceType, number);
            api->logicalDrives |= 1u << (letter - 'A');
            api->driveTypes[static_cast<wchar_t>(letter)] = static_cast<UINT>(type);
            api->fileSystems[static_cast<wchar_t>(letter)] = letter == disk ? L"FAT32" : L"CDFS";
            simLetters[volume] = letter;
        }
    }

    // A pass-through request on a key's volume, read as the port driver reads it, carried out by
    // the simulated unit, and answered in the request as the port driver answers.
    FakeWin32::Answer Forward(const FakeWin32::Ioctl& call) {
        const auto unit = simLetters.find(call.device);
        const bool direct = call.code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
        if (!direct && call.code != IOCTL_SCSI_PASS_THROUGH) {
            return {0, 0};  // the volume controls: granted
        }
        if (unit == simLetters.end()) {
            return {ERROR_INVALID_FUNCTION, 0};  // the fixed disk takes no pass-through
        }
        auto* block = static_cast<uint8_t*>(call.out);
        SCSI_PASS_THROUGH_DIRECT header{};
        std::memcpy(&header, block, sizeof(header));
        PassThroughRequest request;
        std::copy_n(header.Cdb, header.CdbLength, request.cdb.begin());
        request.cdbLength = header.CdbLength;
        request.direction = header.DataIn == SCSI_IOCTL_DATA_IN    ? DataDirection::In
                            : header.DataIn == SCSI_IOCTL_DATA_OUT ? DataDirection::Out
                                                                   : DataDirection::None;
        uint8_t* data = direct
                            ? static_cast<uint8_t*>(header.DataBuffer)
                            : block + reinterpret_cast<SCSI_PASS_THROUGH*>(block)->DataBufferOffset;
        request.data = {data, header.DataTransferLength};
        auto volume = machine->GetVolumes().Open(unit->second);
        if (!volume) {
            return {ERROR_DEVICE_NOT_CONNECTED, 0};
        }
        const auto outcome = volume->PassThrough(request);
        if (!outcome.systemOk || outcome.transportStatus != 0) {
            return {ERROR_IO_DEVICE, 0};
        }
        auto* answer = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(block);
        answer->ScsiStatus = outcome.scsiStatus;
        answer->SenseInfoLength = std::min<UCHAR>(answer->SenseInfoLength, outcome.senseLength);
        std::copy_n(outcome.sense.begin(), answer->SenseInfoLength,
                    block + answer->SenseInfoOffset);
        answer->DataTransferLength = outcome.bytesTransferred;
        return {0, call.outSize};
    }

    std::shared_ptr<FakeWin32> api = std::make_shared<FakeWin32>();
    std::shared_ptr<sim::SimMachine> machine;
    std::shared_ptr<WindowsSystem> system;
    std::map<std::wstring, char> simLetters;
};

std::vector<std::pair<std::string, std::string>> Entries(const app::KeyList& list) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const app::Key& key : list.keys) {
        entries.emplace_back(key.Entry(), key.id);
    }
    return entries;
}

TEST_F(SimKeyTest, TwoKeysWithOneSerialStayTwoKeys) {
    const auto first = machine->LettersOf(0);
    const auto second = machine->LettersOf(1);
    const std::string firstEntry = std::string{first[0], ';', first[1]};
    const std::string secondEntry = std::string{second[0], ';', second[1]};
    const std::vector<std::pair<std::string, std::string>> expected = {
        {firstEntry, "usb:USB\\VID_090C&PID_1000\\AA01"},
        {secondEntry, "usb:USB\\VID_090C&PID_1000\\5&2F0A1B&0&2"}};

    api->administrator = true;
    const app::KeyList asAdministrator = app::ListKeys();
    EXPECT_EQ(Entries(asAdministrator), expected);
    for (const app::Key& key : asAdministrator.keys) {
        EXPECT_FALSE(key.ambiguous);
        EXPECT_EQ(key.serial, "AA01");
    }
    // The recognition INQUIRY went buffered, everything else direct.
    size_t buffered = 0, direct = 0;
    for (const auto& call : api->ioctls) {
        buffered += call.code == IOCTL_SCSI_PASS_THROUGH;
        direct += call.code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
    }
    EXPECT_GT(buffered, 0u);
    EXPECT_GT(direct, 0u);

    // A standard user: the volumes are listed from the interfaces and grouped by device.
    api->administrator = false;
    api->ioctls.clear();
    EXPECT_EQ(Entries(app::ListKeys()), expected);
    for (const auto& call : api->ioctls) {
        EXPECT_EQ(call.code, DWORD{IOCTL_STORAGE_GET_DEVICE_NUMBER});  // no command reaches a key
    }
    EXPECT_EQ(api->openHandles, 0);
}

TEST_F(SimKeyTest, StatusOfAKeyThroughItsVolume) {
    api->administrator = true;
    uint32_t total = 0, publicArea = 0, security = 0, cdrom = 0, hidden = 0;
    uint8_t writeProtect = 0;
    const char letter = machine->LettersOf(1)[1];
    EXPECT_EQ(
        GetPartitionInfo(&total, &publicArea, &security, &cdrom, &hidden, &writeProtect, letter),
        2);
    EXPECT_EQ(cdrom, 16u * 2048);
    EXPECT_EQ(publicArea, 200u * 2048);
    EXPECT_EQ(GetPartitionInfo(&total, &publicArea, &security, &cdrom, &hidden, &writeProtect, 'C'),
              0);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(api->openHandles, 0);
}

}  // namespace
}  // namespace quorvan::platform::windows_backend::testing
