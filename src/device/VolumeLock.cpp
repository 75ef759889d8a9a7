// SPDX-License-Identifier: GPL-3.0-or-later
// Volume locking and the system checks: the file-system volume lock of the NT family and the DOS
// volume lock of Windows 4.x through VWIN32.
#include "device/VolumeLock.h"

#include <array>

#include "device/Aspi.h"
#include "device/Identification.h"
#include "device/Library.h"

namespace quorvan::device {

namespace {

// The file-system volume lock is taken on NTFS volumes on every system, and on every volume of a
// system that reports major version 6 (every caller asks for it with bVistaLock 1).
bool NeedsVolumeLock(char letter, int32_t bVistaLock) {
    return DoCheckNTFS(letter) != 0 || (bVistaLock != 0 && CheckRealWinVistaOS() != 0);
}

}  // namespace

int32_t LockSMIDisk(DiskInfo& dinfo, int32_t bVistaLock) {
    dinfo.bIs3252DG = 0;
    if (Library().bWin4x) {
        const int32_t locked = LockVolumeVWin32(dinfo.hVWin32, dinfo.cLetter);
        // The commands of the connection go to its ASPI adapter, target and LUN. The controller
        // is identified there as on NT: commands chosen for another model than the key's would
        // reach the wrong blocks.
        dinfo.hDisk = MakeAspiChannel(dinfo.hAspiLib, dinfo.cAdapterId, dinfo.cTargetId, dinfo.nLun,
                                      locked != 0);
        if (!dinfo.hDisk) {
            return 0;
        }
        IdentifyController(dinfo);
        return dinfo.hDisk ? locked : 0;
    }
    int32_t result = 0;
    auto volume = platform::CurrentSystem().GetVolumes().Open(dinfo.cLetter);
    if (volume) {
        if (NeedsVolumeLock(dinfo.cLetter, bVistaLock)) {
            // Refused when another program has files open on the volume; the commands then go
            // to the unlocked volume.
            volume->LockVolume();
        }
        result = 1;
    }
    dinfo.hDisk = std::move(volume);
    IdentifyController(dinfo);
    // Identification closes the handle when a probe was answered short: the lock fails then.
    return dinfo.hDisk ? result : 0;
}

int32_t UnLockSMIDisk(DiskInfo& dinfo, int32_t bVistaLock) {
    if (Library().bWin4x) {
        dinfo.hDisk.reset();
        if (!dinfo.hVWin32) {
            return 0;
        }
        const int32_t result =
            UnlockVolumeVWin32(*dinfo.hVWin32, static_cast<uint8_t>(dinfo.cLetter - 0x40));
        dinfo.hVWin32.reset();  // closing the device ends its locks in any case
        return result;
    }
    if (!dinfo.hDisk) {
        return 0;
    }
    // Asked again at unlock time: a volume reformatted in between may no longer be NTFS. Closing
    // the handle releases the lock in every case.
    if (NeedsVolumeLock(dinfo.cLetter, bVistaLock)) {
        dinfo.hDisk->UnlockVolume();
    }
    dinfo.hDisk.reset();
    return 1;
}

int32_t LockForChange(DiskInfo& dinfo) {
    if (!dinfo.hDisk) {
        DebugLog("LockForChange: the volume is not open\r\n");
        return 0;
    }
    if (!dinfo.hDisk->LockVolume()) {
        DebugLog("LockForChange: the volume lock was refused; the key is in use\r\n");
        return 0;
    }
    return 1;
}

int32_t DoCheckNTFS(char letter) {
    const auto name = platform::CurrentSystem().GetVolumes().FileSystemName(letter);
    return name && name->starts_with("NTFS") ? 1 : 0;
}

int32_t CheckRealWinVistaOS() {
    return platform::CurrentSystem().GetOsVersion().major == 6 ? 1 : 0;
}

int32_t CheckWin4xOS() {
    return platform::CurrentSystem().GetOsVersion().major == 4 ? 1 : 0;
}

int32_t CheckWinMEOS() {
    const auto version = platform::CurrentSystem().GetOsVersion();
    return version.major == 4 && version.minor == 90 ? 1 : 0;
}

namespace {

// Interrupt 21h function 440Dh (generic IOCTL for block devices), minor codes 4Ah (lock logical
// volume) and 6Ah (unlock logical volume), category 48h (FAT32-aware) first, then 08h.
constexpr uint32_t kGenericIoctl = 0x440D;
constexpr uint32_t kLockLogicalVolume = 0x4A;
constexpr uint32_t kUnlockLogicalVolume = 0x6A;
constexpr std::array<uint32_t, 2> kCategories = {0x48, 0x08};

bool DosVolumeRequest(platform::Vwin32Device& vwin32, uint32_t minor, uint8_t driveNumber) {
    for (const uint32_t category : kCategories) {
        platform::DosRegisters registers;
        registers.ebx = driveNumber;  // lock level 0 in the second byte
        registers.edx = 0;            // permissions
        registers.ecx = (category << 8) | minor;
        registers.eax = kGenericIoctl;
        const auto answer = vwin32.DosIoctl(registers);
        if (answer && (answer->flags & platform::kDosCarryFlag) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int32_t LockVolumeVWin32(std::unique_ptr<platform::Vwin32Device>& hVWin32, char letter) {
    hVWin32 = platform::CurrentSystem().GetWin4x().OpenVwin32();
    if (!hVWin32) {
        return 0;
    }
    const char normalised = NormaliseDriveLetter(letter);
    if (normalised == 0) {
        return 0;
    }
    return DosVolumeRequest(*hVWin32, kLockLogicalVolume, static_cast<uint8_t>(normalised - 0x40))
               ? 1
               : 0;
}

int32_t UnlockVolumeVWin32(platform::Vwin32Device& hVWin32, uint8_t driveNumber) {
    return DosVolumeRequest(hVWin32, kUnlockLogicalVolume, driveNumber) ? 1 : 0;
}

}  // namespace quorvan::device
