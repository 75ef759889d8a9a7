// SPDX-License-Identifier: GPL-3.0-or-later
// The path to a key's security functions for users without administrator rights: standard USB
// GET_DESCRIPTOR requests for three vendor descriptor types, sent to the key through the hub it
// is plugged into (found by SMIPortScan, HubPortMap.h). 0xC0 reads the stored password bytes and
// the hint, 0xC1 opens the security area, 0xC2 closes it. The password is checked here, on the
// host, against the stored bytes before the open request is sent.
//
// Every operation rescans the ports, opens the hub, sends its requests and closes the hub. The
// answer of the security read holds the stored password bytes: it is never logged and is cleared
// before its buffer goes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/System.h"
#include "security/PasswordDigest.h"

namespace quorvan::security {

// Setup packets in wire order.
inline constexpr platform::UsbSetupPacket kSecurityReadSetup{0x80, 0x06, 0x00, 0xC0,
                                                             0x00, 0x00, 0x40, 0x00};
inline constexpr platform::UsbSetupPacket kHubLoginSetup{0x80, 0x06, 0x00, 0xC1,
                                                         0x00, 0x00, 0x01, 0x00};
inline constexpr platform::UsbSetupPacket kHubLogoutSetup{0x80, 0x06, 0x00, 0xC2,
                                                          0x00, 0x00, 0x01, 0x00};
// Data bytes of the security read: the stored password at 2..15, the hint from 17 on.
inline constexpr size_t kStoredPasswordOffset = 2;
inline constexpr size_t kHubHintOffset = 17;
inline constexpr size_t kHubHintBytes = 16;
// The data area of the general request's record (12 bytes of header in front of it).
inline constexpr size_t kHubRequestDataBytes = 4096;

// Sends the request to the device at the port and logs the answer as a chain of descriptors.
// 1 when the hub driver accepted it, else 0.
int32_t SendHubRequest(platform::DeviceHandle& hub, int32_t port,
                       const platform::UsbSetupPacket& setup);
// 1 when the tag equals the stored password bytes of the key at nPortIndex, else 0.
int32_t checkPasswd(platform::DeviceHandle& hub, const PasswordTag& tag);
// The hint, at most 16 bytes and a terminator, into the buffer (which must hold 17 bytes or is
// filled to its size with the terminator in its last byte). 1 when the key answered, else 0.
int32_t HID_GetHints(char letter, std::span<char> buffer);
int32_t HID_Login(char letter, const PasswordTag& tag);
// Whether the tag equals the stored password bytes of the key behind the letter, asked through
// its hub; nullopt when the key could not be asked (no hub port found, the request refused).
std::optional<bool> HID_PasswordMatches(char letter, const PasswordTag& tag);
int32_t HID_Logout(char letter);

}  // namespace quorvan::security
