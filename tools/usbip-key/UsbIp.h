// SPDX-License-Identifier: GPL-3.0-or-later
// The USB/IP wire protocol as the kernel's virtual host controller (vhci_hcd) speaks it, and the
// loop that serves one device over a connected stream socket. Every header is 48 bytes, in
// network byte order; a CMD_SUBMIT for an OUT transfer is followed by its data, a RET_SUBMIT for
// an IN transfer by the data returned. Isochronous transfers are not supported: a mass-storage
// key has none.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvan::usbip_key {

inline constexpr uint32_t kCmdSubmit = 1;
inline constexpr uint32_t kCmdUnlink = 2;
inline constexpr uint32_t kRetSubmit = 3;
inline constexpr uint32_t kRetUnlink = 4;
inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;
inline constexpr size_t kHeaderSize = 48;

// USB speeds as the attach file takes them (enum usb_device_speed).
inline constexpr uint32_t kSpeedHigh = 3;

// Status of a completed transfer: 0 or a negative errno, as the kernel's URB status.
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusStall = -32;  // -EPIPE: the endpoint answered with a STALL

// The fields of a CMD_SUBMIT or CMD_UNLINK that the device needs.
struct Command {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = kDirOut;
    uint32_t endpoint = 0;
    // CMD_SUBMIT
    uint32_t transferFlags = 0;
    int32_t transferLength = 0;
    std::array<uint8_t, 8> setup{};
    // CMD_UNLINK
    uint32_t unlinkSeqnum = 0;
};

Command ParseHeader(std::span<const uint8_t, kHeaderSize> bytes);
std::array<uint8_t, kHeaderSize> EncodeCommand(const Command& command);

// A RET_SUBMIT or RET_UNLINK.
struct Reply {
    uint32_t command = kRetSubmit;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = kDirOut;
    uint32_t endpoint = 0;
    int32_t status = kStatusOk;
    int32_t actualLength = 0;
};

std::array<uint8_t, kHeaderSize> EncodeReply(const Reply& reply);
Reply ParseReply(std::span<const uint8_t, kHeaderSize> bytes);

// What a device gives back for one transfer: the status and, for IN, the data (for OUT, how many
// of the host's bytes it took).
struct TransferResult {
    int32_t status = kStatusOk;
    std::vector<uint8_t> data;  // IN only
    int32_t taken = 0;          // OUT only
};

class UsbDevice {
public:
    virtual ~UsbDevice() = default;
    // A transfer on the default control endpoint. outData holds the host's data stage (OUT).
    virtual TransferResult Control(const std::array<uint8_t, 8>& setup,
                                   std::span<const uint8_t> outData, uint32_t inLength) = 0;
    // A bulk transfer: OUT with the host's bytes, or IN asking for up to inLength bytes.
    virtual TransferResult BulkOut(uint32_t endpoint, std::span<const uint8_t> data) = 0;
    virtual TransferResult BulkIn(uint32_t endpoint, uint32_t inLength) = 0;
};

// Serves the device on fd until the peer closes the connection (true) or the stream breaks or
// carries something that is not USB/IP (false). Every submit is answered before the next one is
// read, so an unlink always finds its transfer completed.
bool Serve(int fd, UsbDevice& device);

// Reads or writes exactly data.size() bytes; false at end of stream or on an error.
bool ReadExactly(int fd, std::span<uint8_t> data);
bool WriteExactly(int fd, std::span<const uint8_t> data);

}  // namespace quorvan::usbip_key
