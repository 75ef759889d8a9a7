// SPDX-License-Identifier: GPL-3.0-or-later
// The password and hint operations of the security area, administrator path: the library-private
// steps behind SetSecurityPassword, ChangeSecurityPassword, SecurityAreaLogin and GetPasswordHint
// (declared at the end, gathered in library/Operations.h). The password is checked here, on the
// host, against the record in the key's WPRO block; the controller is then told to open or close
// the area with the command of its generation. For users without administrator rights the login,
// the logout and the hint go through the USB hub instead (HubRequests.h); setting and changing the
// password need the rights.
//
// Nothing here writes a password, digest, tag or hint to the log; every copy of one is cleared.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "device/DiskInfo.h"
#include "security/PasswordDigest.h"

namespace quorvan::security {

// Pause between the switch command and the read-back of the login state: the controller needs it
// to re-present its units.
inline constexpr uint32_t kSwitchSettleMs = 150;
// Pause before the shell is told that the volume changed, so that the system has re-mounted it.
inline constexpr uint32_t kExplorerRefreshDelayMs = 500;

// Writes the record for `digest` and `hint` on an open, locked connection; for ChipType 16 to 28
// also the CID block and the mirror bytes. 1 when the WPRO write succeeded, else 0.
int32_t WritePasswordRecord(device::DiskInfo& dinfo, const PasswordDigest& digest,
                            std::string_view hint);
// As WritePasswordRecord, after checking `oldDigest` against the stored record (not checked when
// no password is set). 0 without writing anything when the old password does not match. Where a
// change was stopped between its two block writes (ChipType 16 to 28), the record of either block
// is accepted, so that running the change again finishes it.
// On ChipType 16 to 28 a failed write of the second block (WPRO) puts the first (CID) back.
int32_t ChangePasswordRecord(device::DiskInfo& dinfo, const PasswordDigest& oldDigest,
                             const PasswordDigest& newDigest, std::string_view hint);
// Whether `value` opens the area: true when no password is set, false when the WPRO block cannot
// be read.
bool VerifyPassword(device::DiskInfo& dinfo, const PasswordDigest& value);
// Whether the key behind the letter accepts the password (or, for a user without administrator
// rights, the tag of the digest through the hub): asked afresh after an operation failed, to tell
// a wrong password from a failure to ask. nullopt when the key could not be asked (gone, held,
// its record unreadable). Changes nothing on the key.
std::optional<bool> PasswordMatches(char letter, const PasswordDigest& digest);
// Whether the password records of the key's CID and WPRO blocks are the same (always true where
// one block holds the record); false after a change stopped between its two writes, nullopt when
// the key could not be read. Changes nothing on the key.
std::optional<bool> PasswordRecordsAgree(char letter);
// Whether the security area of the key behind the letter is open, as the key reports it
// (administrator path); nullopt when the key could not be opened or its state query failed.
// Changes nothing on the key.
std::optional<bool> SecurityAreaOpen(char letter);
// Tells the controller to open or close the security area and reads the login state back:
// 1 open, 0 closed (first generation: the state byte as the key reports it). When a command fails
// or the state cannot be read, the state asked for was not reached: 0 for an open, 1 for a close.
int32_t SwitchSecurityArea(device::DiskInfo& dinfo, bool open);
// Waits, then tells the shell that what the key's volumes show has changed.
void RefreshExplorer(char letter);

}  // namespace quorvan::security

namespace quorvan {

// Security area. Hints are raw code page 936 bytes.
int32_t SetSecurityPassword(const PasswordDigest& digest, std::string_view hint, char letter);
int32_t ChangeSecurityPassword(const PasswordDigest& oldDigest, const PasswordDigest& newDigest,
                               std::string_view newHint, char letter);
int32_t SecurityAreaLogin(const PasswordDigest& digestOrLogout, char letter);
int32_t GetPasswordHint(std::span<char> hint, char letter);

}  // namespace quorvan
