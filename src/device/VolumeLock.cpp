// Volume locking and the system checks, NT family. The VWIN32 lock of Windows 4.x is later work.
#include "device/VolumeLock.h"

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
        return LockVolumeVWin32(dinfo.hVWin32, dinfo.cLetter);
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
        if (dinfo.hVWin32 == kInvalidModule) {
            return 0;
        }
        const int32_t result =
            UnlockVolumeVWin32(dinfo.hVWin32, static_cast<uint8_t>(dinfo.cLetter - 0x40));
        dinfo.hVWin32 = kInvalidModule;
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

int32_t LockVolumeVWin32(ModuleHandle& hVWin32, char /*letter*/) {
    hVWin32 = kInvalidModule;
    DebugLog("LockVolumeVWin32: the VWIN32 volume lock is not available\r\n");
    return 0;
}

int32_t UnlockVolumeVWin32(ModuleHandle /*hVWin32*/, uint8_t /*driveNumber*/) {
    DebugLog("UnlockVolumeVWin32: the VWIN32 volume lock is not available\r\n");
    return 0;
}

}  // namespace quorvan::device
