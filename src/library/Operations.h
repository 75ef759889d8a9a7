// SPDX-License-Identifier: GPL-3.0-or-later
// The device library's public operations: what the workflow layer (src/app) calls. They sit above
// the library's folders (device, partition, security, areas), which implement them, so that no
// lower folder's header declares what a higher one does.
//
// The operations that the front ends call. Every operation names the key by the drive letter of
// one of its volumes, opens and closes its own connection, and reports failure through its
// result; nothing is thrown across this boundary.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/System.h"

namespace quorvan {

using platform::WindowHandle;

// Window messages posted by the library, lParam 0.
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_ISO_LOAD_OK = WM_USER + 607;    // 1631
inline constexpr uint32_t WM_ISO_LOAD_FAIL = WM_USER + 608;  // 1632
inline constexpr uint32_t WM_ISO_OPEN_FAIL = WM_USER + 609;  // 1633
inline constexpr uint32_t WM_DISK_PROGRESS = WM_USER + 610;  // 1634, wParam = progress

// A password as it reaches the library: its 16-byte MD5 digest in a zero-filled 17-byte buffer.
using PasswordDigest = std::array<uint8_t, 17>;

// Result codes of SetDiskCurrentMode.
enum SetModeResult : int32_t {
    kSetModeFailed = 0,
    kSetModeOk = 1,
    kSetModeUnsupported = 16,
    kSetModeCannotOpen = 17,
    kSetModeHiddenTooLarge = 18,
    kSetModeWriteProtected = 19,
};

// Discovery. `letters` receives one letter per entry (the caller provides 26, zero-filled).
// An absent filter matches everything; an empty one only an empty string.
int32_t GetSysInfo(std::span<char> letters, std::optional<std::string_view> manufacturerFilter,
                   std::optional<std::string_view> productFilter);
char GetPartnerDriveLetter(char letter);

// Status: outputs in sectors; result the partition mode, 0 with all outputs 0 on failure.
int32_t GetPartitionInfo(uint32_t* total, uint32_t* publicArea, uint32_t* security, uint32_t* cdrom,
                         uint32_t* hidden, uint8_t* writeProtect, char letter);

// Repartitioning: sizes in sectors; result a SetModeResult.
int32_t SetDiskCurrentMode(uint32_t publicArea, uint32_t security, uint32_t cdrom, uint32_t hidden,
                           int32_t mode, char letter, WindowHandle window);

// Security area. Hints are raw code page 936 bytes.
int32_t SetSecurityPassword(const PasswordDigest& digest, std::string_view hint, char letter);
int32_t ChangeSecurityPassword(const PasswordDigest& oldDigest, const PasswordDigest& newDigest,
                               std::string_view newHint, char letter);
int32_t SecurityAreaLogin(const PasswordDigest& digestOrLogout, char letter);
int32_t GetPasswordHint(std::span<char> hint, char letter);

// Hidden area: sectors of 512 bytes, the buffer holds count * 512 bytes.
int32_t ReadHiddenSectors(char letter, uint32_t firstSector, uint32_t count,
                          std::span<uint8_t> buffer);
int32_t WriteHiddenSectors(char letter, uint32_t firstSector, uint32_t count,
                           std::span<const uint8_t> data);

// CD-ROM image; window -1 means none, as does 0.
int32_t LoadIsoImage(std::string_view imagePath, int32_t synchronous, char letter,
                     WindowHandle window);

}  // namespace quorvan
