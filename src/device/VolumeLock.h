// SPDX-License-Identifier: GPL-3.0-or-later
// Volume locking and the small system checks of the device library. LockSMIDisk opens the key's
// volume (the connection's hDisk, through which every command travels), takes the file-system
// volume lock where the system needs it and identifies the controller; UnLockSMIDisk undoes it.
// On Windows 4.x it takes the DOS volume lock through VWIN32 instead and sets up the ASPI
// channel as hDisk.
//
// The program exports no LockDisk / UnLockDisk: they would act on an export drive letter that
// nothing sets, so they would address no volume, and nothing here or outside calls them.
#pragma once

#include <cstdint>

#include "device/DiskInfo.h"

namespace quorvan::device {

// Returns 1 when the volume could be opened (NT) or the VWIN32 lock was granted (Windows 4.x),
// else 0; hDisk holds the channel or is empty.
// Identification runs in both cases; when one of its probes is answered short it closes the
// handle again and the result is 0. Every caller passes bVistaLock 1.
int32_t LockSMIDisk(DiskInfo& dinfo, int32_t bVistaLock);
// Returns 1 when a volume handle was closed (NT) or the VWIN32 unlock was granted (Windows 4.x),
// else 0 (and does nothing else).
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

// Windows 4.x DOS volume lock (interrupt 21h function 440Dh through VWIN32), lock level 0.
// LockVolumeVWin32 opens the VWIN32 device into hVWin32 (empty when it cannot be opened) and
// returns 1 when the lock of the letter's volume was granted. UnlockVolumeVWin32 releases the
// lock of drive number driveNumber (1 = A); the caller closes the device afterwards.
int32_t LockVolumeVWin32(std::unique_ptr<platform::Vwin32Device>& hVWin32, char letter);
int32_t UnlockVolumeVWin32(platform::Vwin32Device& hVWin32, uint8_t driveNumber);

}  // namespace quorvan::device
