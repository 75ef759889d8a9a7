// SPDX-License-Identifier: GPL-3.0-or-later
#include "security/HubRequests.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "device/Library.h"
#include "security/HubPortMap.h"
#include "security/SecureWipe.h"

namespace quorvan::security {

namespace {

// The answer of the security read: 64 data bytes.
constexpr size_t kSecurityReadBytes = 64;

uint16_t RequestLength(const platform::UsbSetupPacket& setup) {
    // This is wLength, in bytes 6 and 7 of the setup packet with the low byte first: 0x40, 0x00
    // gives 64.
    return static_cast<uint16_t>(setup[6] | (setup[7] << 8));
}

// Opens the hub that the latest scan found; nullptr when it found none or the open fails.
std::unique_ptr<platform::DeviceHandle> OpenScannedHub() {
    // deviceName is read as zero-terminated text; SMIPortScan leaves it empty when no entry
    // matched the letter.
    const std::string name(device::Library().deviceName.data());
    if (name.empty()) {
        return nullptr;
    }
    return platform::CurrentSystem().GetDeviceInterfaces().Open(name, platform::DeviceAccess::Read);
}

// The security read into `data` (64 bytes); true when the hub driver accepted it.
bool ReadSecurityDescriptor(platform::DeviceHandle& hub,
                            std::span<uint8_t, kSecurityReadBytes> data) {
    // The port is the library-wide nPortIndex, so a scan must run before this read, as each HID_
    // function here does.
    return hub
        .DescriptorRequest(static_cast<uint32_t>(device::Library().nPortIndex), kSecurityReadSetup,
                           data)
        .accepted;
}

}  // namespace

int32_t SendHubRequest(platform::DeviceHandle& hub, int32_t port,
                       const platform::UsbSetupPacket& setup) {
    std::vector<uint8_t> data(kHubRequestDataBytes, 0);
    // The length is clamped to the buffer, so a setup packet asking for more than
    // kHubRequestDataBytes reads only that many.
    const size_t length = std::min<size_t>(RequestLength(setup), data.size());
    const auto outcome =
        hub.DescriptorRequest(static_cast<uint32_t>(port), setup, std::span(data).first(length));
    if (!outcome.accepted) {
        device::DebugLogf(" *** ERROR *** Control Descriptor not returned. ErrorCode = %d\n",
                          outcome.osError);
    }
    // The data area as a chain of descriptors; the zero-filled buffer ends it.
    for (size_t at = 0; at < data.size() && data[at] != 0;) {
        // The walk stops at a zero length byte, so it never stalls in place; a refused request
        // leaves the buffer zeroed and logs no descriptor.
        const size_t descriptorLength = data[at];
        const uint8_t type = at + 1 < data.size() ? data[at + 1] : 0;
        device::DebugLogf("\nUnknown descriptor with Length = %2.2xH and Type = %2.2xH",
                          static_cast<unsigned>(descriptorLength), type);
        std::string bytes;
        for (size_t i = at; i < at + descriptorLength && i < data.size(); ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%2.2x ", data[i]);
            bytes += hex;
        }
        device::DebugLog(bytes);
        // Each step moves on by the descriptor's own length; a length that runs past the buffer
        // ends both the dump and the loop.
        at += descriptorLength;
    }
    return outcome.accepted ? 1 : 0;
}

int32_t checkPasswd(platform::DeviceHandle& hub, const PasswordTag& tag) {
    Secret<kSecurityReadBytes> answer;
    if (!ReadSecurityDescriptor(hub, answer.Span())) {
        device::DebugLog("checkPasswd Create handle fail!");
        return 0;
    }
    // Every byte of the tag is compared with the answer from kStoredPasswordOffset on; the first
    // difference fails the check.
    for (size_t i = 0; i < tag.size(); ++i) {
        if (tag[i] != answer[kStoredPasswordOffset + i]) {
            device::DebugLog("checkPasswd passwd fail!");
            return 0;
        }
    }
    return 1;
}

int32_t HID_GetHints(char letter, std::span<char> buffer) {
    SMIPortScan(letter);
    device::DebugLogf("HID_GetHints:deviceName = %s", device::Library().deviceName.data());
    auto hub = OpenScannedHub();
    if (!hub) {
        return 0;
    }
    Secret<kSecurityReadBytes> answer;
    if (!ReadSecurityDescriptor(*hub, answer.Span())) {
        return 0;
    }
    // An empty buffer gets nothing written, yet 1 still comes only after a scanned hub accepted
    // the read.
    if (buffer.empty()) {
        return 1;
    }
    // The zero-terminated text from byte 17, at most 16 bytes, and always a terminator.
    const size_t room = std::min(kHubHintBytes, buffer.size() - 1);
    // Example: a 10-byte buffer gives room 9, so at most 9 bytes are copied and the terminator
    // lands at index 9 at the latest.
    size_t n = 0;
    while (n < room && answer[kHubHintOffset + n] != 0) {
        buffer[n] = static_cast<char>(answer[kHubHintOffset + n]);
        ++n;
    }
    buffer[n] = '\0';
    return 1;
}

int32_t HID_Login(char letter, const PasswordTag& tag) {
    SMIPortScan(letter);
    device::DebugLogf("HID_Login:deviceName = %s", device::Library().deviceName.data());
    auto hub = OpenScannedHub();
    if (!hub) {
        device::DebugLog("HID_Login Create handle fail!");
        return 0;
    }
    // The check makes its own security read on this handle; only on a match is the login request
    // sent to the scanned port.
    if (checkPasswd(*hub, tag) == 0) {
        hub.reset();
        device::DebugLog("HID_login check password fail!");
        return 0;
    }
    return SendHubRequest(*hub, device::Library().nPortIndex, kHubLoginSetup);
}

std::optional<bool> HID_PasswordMatches(char letter, const PasswordTag& tag) {
    SMIPortScan(letter);
    auto hub = OpenScannedHub();
    if (!hub) {
        return std::nullopt;
    }
    Secret<kSecurityReadBytes> answer;
    if (!ReadSecurityDescriptor(*hub, answer.Span())) {
        return std::nullopt;
    }
    // Returning nullopt above keeps a missing hub or a refused read apart from a plain mismatch,
    // which gives false.
    return std::equal(tag.begin(), tag.end(), answer.data() + kStoredPasswordOffset);
}

int32_t HID_Logout(char letter) {
    SMIPortScan(letter);
    device::DebugLogf("HID_Logout:deviceName = %s", device::Library().deviceName.data());
    auto hub = OpenScannedHub();
    if (!hub) {
        device::DebugLog("HID_Logout create file fail");
        return 0;
    }
    // Logout sends its request without any password check.
    return SendHubRequest(*hub, device::Library().nPortIndex, kHubLogoutSetup);
}

}  // namespace quorvan::security
