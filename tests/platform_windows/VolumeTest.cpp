// SPDX-License-Identifier: GPL-3.0-or-later
// Volumes: how "\\.\X:" is opened, the volume controls, the device number, and what each failing
// call becomes.
#include <gtest/gtest.h>

#include "FakeWin32.h"
#include "platform/windows/WindowsSystem.h"

namespace quorvan::platform::windows_backend::testing {
namespace {

// The volume control codes the backend is expected to send; Codes() lists them in the order they
// reached the fake.
constexpr DWORD kLock = 0x90018;
constexpr DWORD kUnlock = 0x9001C;
constexpr DWORD kDismount = 0x90020;
constexpr DWORD kGetDeviceNumber = 0x2D1080;

// Each test starts from an empty fake. A drive becomes openable here once its path is pushed onto
// devices or added with AddStorage.
class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override { system = std::make_unique<WindowsSystem>(api); }

    std::vector<DWORD> Codes() const {
        std::vector<DWORD> codes;
        for (const auto& call : api->ioctls) {
            codes.push_back(call.code);
        }
        return codes;
    }

    std::shared_ptr<FakeWin32> api = std::make_shared<FakeWin32>();
    std::unique_ptr<WindowsSystem> system;
};

TEST_F(VolumeTest, OpensTheDriveForReadingAndWritingAndClosesIt) {
    api->devices.push_back(L"\\\\.\\E:");
    auto volume = system->GetVolumes().Open('E');
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(api->opens.size(), 1u);
    const auto& open = api->opens[0];
    EXPECT_EQ(open.name, L"\\\\.\\E:");
    // Read and write access with shared reading and writing. FILE_FLAG_NO_BUFFERING makes
    // transfers bypass the system cache.
    EXPECT_EQ(open.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(open.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(open.disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(open.flags, static_cast<DWORD>(FILE_FLAG_NO_BUFFERING));
    EXPECT_EQ(api->openHandles, 1);
    EXPECT_TRUE(volume->Flush());
    EXPECT_EQ(api->flushes.size(), 1u);
    // Destroying the volume closes its handle, bringing the fake's count back to 0.
    volume.reset();
    EXPECT_EQ(api->openHandles, 0);
}

TEST_F(VolumeTest, RefusedOpenSaysWhyOnlyWhenItMatters) {
    struct Case {
        DWORD error;
        const char* notice;  // part of the notice; nullptr: none
    };
    // Access denied carries a hint, and a sharing violation (error 32) is reported by number. The
    // two not-found errors stay silent.
    const Case cases[] = {
        {ERROR_ACCESS_DENIED, "run quorvan as administrator"},
        {ERROR_SHARING_VIOLATION, "system error 32 (error 32)"},
        {ERROR_FILE_NOT_FOUND, nullptr},  // no drive at the letter: every scan meets them
        {ERROR_PATH_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        api->openErrors[L"\\\\.\\F:"] = c.error;
        EXPECT_EQ(system->GetVolumes().Open('F'), nullptr);
        const auto notice = system->TakeNotice();
        if (c.notice == nullptr) {
            EXPECT_FALSE(notice) << *notice;
        } else {
            ASSERT_TRUE(notice);
            EXPECT_NE(notice->find("\\\\.\\F:"), std::string::npos) << *notice;
            EXPECT_NE(notice->find(c.notice), std::string::npos) << *notice;
        }
    }
    // '[' follows 'Z', so it is no drive letter. It is refused with no handle left open.
    EXPECT_EQ(system->GetVolumes().Open('['), nullptr);
    EXPECT_EQ(api->openHandles, 0);
}

TEST_F(VolumeTest, LockUnlockAndDismountAreBufferlessVolumeControls) {
    api->devices.push_back(L"\\\\.\\E:");
    // Each volume control must be sent with no input or output buffer; otherwise these
    // expectations fail inside the hook.
    api->ioctl = [](const FakeWin32::Ioctl& call) {
        EXPECT_EQ(call.in, nullptr);
        EXPECT_EQ(call.out, nullptr);
        EXPECT_EQ(call.inSize, 0u);
        EXPECT_EQ(call.outSize, 0u);
        return FakeWin32::Answer{};
    };
    auto volume = system->GetVolumes().Open('E');
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(volume->LockVolume());
    EXPECT_TRUE(volume->LockVolume());  // held already: not asked twice
    EXPECT_TRUE(volume->DismountVolume());
    EXPECT_TRUE(volume->UnlockVolume());
    EXPECT_FALSE(volume->UnlockVolume());  // nothing held
    // The repeated lock and the unlock with nothing held send no request, which leaves three
    // codes.
    EXPECT_EQ(Codes(), (std::vector<DWORD>{kLock, kDismount, kUnlock}));

    // A dismount without the lock takes it first.
    api->ioctls.clear();
    // No unlock follows here; the codes end with the dismount.
    EXPECT_TRUE(volume->DismountVolume());
    EXPECT_EQ(Codes(), (std::vector<DWORD>{kLock, kDismount}));
}

// Another program with files open on the volume: the lock is refused, and so is the dismount,
// which would otherwise cut those files off.
TEST_F(VolumeTest, RefusedLockRefusesTheDismount) {
    api->devices.push_back(L"\\\\.\\E:");
    api->ioctl = [](const FakeWin32::Ioctl& call) {
        // Only the lock fails, with ERROR_ACCESS_DENIED, which is error 5 in the notice.
        return FakeWin32::Answer{call.code == kLock ? DWORD{ERROR_ACCESS_DENIED} : 0, 0};
    };
    auto volume = system->GetVolumes().Open('E');
    ASSERT_NE(volume, nullptr);
    EXPECT_FALSE(volume->LockVolume());
    const auto notice = system->TakeNotice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("\\\\.\\E: is in use"), std::string::npos) << *notice;
    EXPECT_NE(notice->find("error 5"), std::string::npos) << *notice;
    EXPECT_FALSE(volume->DismountVolume());
    EXPECT_FALSE(volume->UnlockVolume());
    // The dismount tried the lock again and stopped there. The unlock, with nothing held, sent
    // nothing.
    EXPECT_EQ(Codes(), (std::vector<DWORD>{kLock, kLock}));
}

TEST_F(VolumeTest, DeviceNumberAsksWithoutAccessRights) {
    api->AddStorage(L"\\\\.\\E:", FILE_DEVICE_CD_ROM, 1);
    api->AddStorage(L"\\\\.\\F:", FILE_DEVICE_DISK, 3);
    // The type in the high half: CD-ROM unit 1 and disk 1 are two devices.
    EXPECT_EQ(system->GetVolumes().DeviceNumber('E'), 0x20001u);
    // For 0x70003, FILE_DEVICE_DISK (7) sits in the high 16 bits and device number 3 in the low.
    // For 0x20001, FILE_DEVICE_CD_ROM (2) sits high and unit 1 low.
    EXPECT_EQ(system->GetVolumes().DeviceNumber('F'), 0x70003u);
    EXPECT_EQ(system->GetVolumes().DeviceNumber('G'), std::nullopt);  // no such drive
    // G's open fails, so three opens give only two requests. The opens ask for no access rights
    // and no sharing.
    ASSERT_EQ(api->opens.size(), 3u);
    EXPECT_EQ(api->opens[0].access, 0u);
    EXPECT_EQ(api->opens[0].share, 0u);
    ASSERT_EQ(api->ioctls.size(), 2u);
    EXPECT_EQ(api->ioctls[0].code, kGetDeviceNumber);
    EXPECT_EQ(api->ioctls[0].inSize, 0u);
    // 12 bytes is the size of STORAGE_DEVICE_NUMBER: device type, device number and partition
    // number, one DWORD each.
    EXPECT_EQ(api->ioctls[0].outSize, 12u);
    // The description follows the device type: CdRom plus the number for a CD-ROM, and
    // PhysicalDrive plus the number for a disk.
    EXPECT_EQ(system->GetVolumes().Describe('E'), "CdRom1");
    EXPECT_EQ(system->GetVolumes().Describe('F'), "PhysicalDrive3");

    // A drive whose device does not answer the request (a network drive).
    api->devices.push_back(L"\\\\.\\N:");
    EXPECT_EQ(system->GetVolumes().DeviceNumber('N'), std::nullopt);
    // Every handle opened to read the device numbers has been closed again.
    EXPECT_EQ(api->openHandles, 0);
}

TEST_F(VolumeTest, DriveTypesFileSystemsAndLetters) {
    // Bits 2, 4 and 5 are set, for C, E and F.
    api->logicalDrives = 0b110100;  // C, E, F
    api->driveTypes = {
        {L'C', DRIVE_FIXED}, {L'E', DRIVE_CDROM}, {L'F', DRIVE_REMOVABLE}, {L'N', DRIVE_REMOTE}};
    api->fileSystems = {{L'F', L"FAT32"}, {L'C', L"NTFS"}};
    auto& volumes = system->GetVolumes();
    EXPECT_EQ(volumes.LogicalDrives(), 0b110100u);
    EXPECT_EQ(volumes.GetDriveType('C'), DriveType::Fixed);
    EXPECT_EQ(volumes.GetDriveType('E'), DriveType::CdRom);
    EXPECT_EQ(volumes.GetDriveType('F'), DriveType::Removable);
    EXPECT_EQ(volumes.GetDriveType('N'), DriveType::Remote);
    // Q has no entry in driveTypes and answers NoRootDir.
    EXPECT_EQ(volumes.GetDriveType('Q'), DriveType::NoRootDir);
    EXPECT_EQ(volumes.FileSystemName('F'), "FAT32");
    EXPECT_EQ(volumes.FileSystemName('C'), "NTFS");
    EXPECT_EQ(volumes.FileSystemName('E'), std::nullopt);  // no medium
}

}  // namespace
}  // namespace quorvan::platform::windows_backend::testing
