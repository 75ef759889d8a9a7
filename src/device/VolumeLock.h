// Volume locking and the small system checks of the device library. LockSMIDisk opens the key's
// volume (the connection's hDisk, through which every command travels), takes the file-system
// volume lock where the system needs it and identifies the controller; UnLockSMIDisk undoes it.
//
// The Windows 4.x DOS volume lock through VWIN32 is later work: its two functions fail with a
// DebugLog line. The program's two exports LockDisk / UnLockDisk are not built: they act on an
// export drive letter that nothing sets, so they address no volume.
#pragma once

#include <cstdint>

#include "device/DiskInfo.h"

namespace quorvan::device {

// Returns 1 when the volume could be opened (NT), else 0; hDisk holds the handle or is empty.
// Identification runs in both cases; when one of its probes is answered short it closes the
// handle again and the result is 0. Every caller passes bVistaLock 1.
int32_t LockSMIDisk(DiskInfo& dinfo, int32_t bVistaLock);
// Returns 1 when a volume handle was closed, else 0 (and does nothing else).
int32_t UnLockSMIDisk(DiskInfo& dinfo, int32_t bVistaLock);

// Before anything that switches or rewrites what a unit of the key shows (a login or logout, a
// repartition, an image load, a hidden-sector write, a password record): takes the volume lock
// on every system and returns 1 only when the volume is open and the lock was granted. The lock
// stays until UnLockSMIDisk closes the volume. A refused lock means a unit of the key is mounted
// or in use by another program: the caller then sends nothing that changes the key.
int32_t LockForChange(DiskInfo& dinfo);

// 1 when the volume's file system name begins with "NTFS".
int32_t DoCheckNTFS(char letter);
// 1 when the OS major version is 6 (every system that reports 6.x).
int32_t CheckRealWinVistaOS();
// 1 when the OS major version is 4 (the value of bWin4x).
int32_t CheckWin4xOS();
// 1 when the OS version is 4.90 (Windows ME).
int32_t CheckWinMEOS();

// Windows 4.x DOS volume lock (interrupt 21h function 440Dh through VWIN32). Not available on
// this platform layer yet: both return 0 and the output handle is the invalid value.
int32_t LockVolumeVWin32(ModuleHandle& hVWin32, char letter);
int32_t UnlockVolumeVWin32(ModuleHandle hVWin32, uint8_t driveNumber);

}  // namespace quorvan::device
