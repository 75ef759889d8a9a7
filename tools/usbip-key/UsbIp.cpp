// SPDX-License-Identifier: GPL-3.0-or-later
#include "UsbIp.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorvan::usbip_key {
namespace {

// The largest transfer accepted from the host. usb-storage never asks for more than a few
// hundred KiB; anything far beyond is a broken stream, not a request.
constexpr int32_t kMaxTransfer = 16 * 1024 * 1024;

// Reads a 32-bit big-endian value: the bytes 00 00 01 02 give 258.
uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Writes v most significant byte first, the inverse of Get32, so Put32(p, 258) stores 00 00 01 02.
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// Layout (usbip_common.h): command, seqnum, devid, direction, ep; then for CMD_SUBMIT
// transfer_flags, transfer_buffer_length, start_frame, number_of_packets, interval, setup[8];
// for CMD_UNLINK unlink_seqnum; for RET_SUBMIT status, actual_length, start_frame,
// number_of_packets, error_count; for RET_UNLINK status. The rest is padding.
Command ParseHeader(std::span<const uint8_t, kHeaderSize> bytes) {
    const uint8_t* p = bytes.data();
    Command c;
    c.command = Get32(p);
    c.seqnum = Get32(p + 4);
    c.devid = Get32(p + 8);
    c.direction = Get32(p + 12);
    c.endpoint = Get32(p + 16);
    if (c.command == kCmdSubmit) {
        c.transferFlags = Get32(p + 20);
        // A length with its top bit set becomes negative here, which Serve rejects.
        c.transferLength = static_cast<int32_t>(Get32(p + 24));
        // The setup packet sits at byte 40, after start_frame, number_of_packets and interval at
        // bytes 28, 32 and 36.
        std::copy_n(p + 40, 8, c.setup.begin());
    } else if (c.command == kCmdUnlink) {
        c.unlinkSeqnum = Get32(p + 20);
    }
    return c;
}

std::array<uint8_t, kHeaderSize> EncodeCommand(const Command& c) {
    // Zero-filled, so every field not written below, such as start_frame and the padding, goes out
    // as 0.
    std::array<uint8_t, kHeaderSize> out{};
    uint8_t* p = out.data();
    Put32(p, c.command);
    Put32(p + 4, c.seqnum);
    Put32(p + 8, c.devid);
    Put32(p + 12, c.direction);
    Put32(p + 16, c.endpoint);
    if (c.command == kCmdSubmit) {
        Put32(p + 20, c.transferFlags);
        Put32(p + 24, static_cast<uint32_t>(c.transferLength));
        std::copy(c.setup.begin(), c.setup.end(), p + 40);
    } else if (c.command == kCmdUnlink) {
        Put32(p + 20, c.unlinkSeqnum);
    }
    return out;
}

std::array<uint8_t, kHeaderSize> EncodeReply(const Reply& r) {
    // Zero-filled, so start_frame, number_of_packets and error_count go out as 0; a negative
    // status such as -32 is sent as its two's-complement bits, 0xFFFFFFE0.
    std::array<uint8_t, kHeaderSize> out{};
    uint8_t* p = out.data();
    Put32(p, r.command);
    Put32(p + 4, r.seqnum);
    Put32(p + 8, r.devid);
    Put32(p + 12, r.direction);
    Put32(p + 16, r.endpoint);
    Put32(p + 20, static_cast<uint32_t>(r.status));
    if (r.command == kRetSubmit) {
        // Only RET_SUBMIT carries actual_length; a RET_UNLINK ends with its status.
        Put32(p + 24, static_cast<uint32_t>(r.actualLength));
    }
    return out;
}

Reply ParseReply(std::span<const uint8_t, kHeaderSize> bytes) {
    const uint8_t* p = bytes.data();
    Reply r;
    r.command = Get32(p);
    r.seqnum = Get32(p + 4);
    r.devid = Get32(p + 8);
    r.direction = Get32(p + 12);
    r.endpoint = Get32(p + 16);
    r.status = static_cast<int32_t>(Get32(p + 20));
    // A RET_UNLINK has no actual_length field, so it reads as 0.
    r.actualLength = r.command == kRetSubmit ? static_cast<int32_t>(Get32(p + 24)) : 0;
    return r;
}

// Loops because read may return fewer bytes than asked; an interrupted call is retried, while end
// of stream (0) or any other error stops with data only partly filled.
bool ReadExactly(int fd, std::span<uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Same loop as ReadExactly; a write of 0 bytes counts as failure so the loop cannot spin.
bool WriteExactly(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Handles one request at a time: read a header, for OUT read the data that follows, hand the
// transfer to the device, then write the reply and any IN data before reading again.
bool Serve(int fd, UsbDevice& device) {
    std::array<uint8_t, kHeaderSize> header{};
    std::vector<uint8_t> outData;
    for (;;) {
        // A clean end of stream before a header is the peer detaching.
        const ssize_t first = ::read(fd, header.data(), header.size());
        if (first == 0) {
            return true;
        }
        if (first < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A reset connection counts as the peer leaving; any other read error is a broken
            // stream.
            return errno == ECONNRESET;
        }
        // A header split over several reads is completed here; the stream ending inside it returns
        // false.
        if (static_cast<size_t>(first) < header.size() &&
            !ReadExactly(fd, std::span(header).subspan(static_cast<size_t>(first)))) {
            return false;
        }
        const Command c = ParseHeader(header);
        Reply reply;
        reply.seqnum = c.seqnum;
        reply.devid = c.devid;
        reply.direction = c.direction;
        reply.endpoint = c.endpoint;
        if (c.command == kCmdUnlink) {
            // Every submit was answered before this header was read: nothing is left to cancel,
            // which the host hears as status 0.
            reply.command = kRetUnlink;
            reply.status = 0;
            if (!WriteExactly(fd, EncodeReply(reply))) {
                return false;
            }
            continue;
        }
        // Any other command, a negative or oversized length, or an endpoint number above 15 ends
        // the session without a reply.
        if (c.command != kCmdSubmit || c.transferLength < 0 || c.transferLength > kMaxTransfer ||
            c.endpoint > 15) {
            return false;
        }
        const auto length = static_cast<uint32_t>(c.transferLength);
        // Reused each round; IN transfers leave it empty, so the device sees no data stage.
        outData.assign(c.direction == kDirOut ? length : 0, 0);
        if (!outData.empty() && !ReadExactly(fd, outData)) {
            return false;
        }
        TransferResult result;
        if (c.endpoint == 0) {
            // Endpoint 0 goes to Control whatever the direction; for a control OUT, inLength is 0.
            result = device.Control(c.setup, outData, c.direction == kDirIn ? length : 0);
        } else if (c.direction == kDirOut) {
            result = device.BulkOut(c.endpoint, outData);
        } else {
            result = device.BulkIn(c.endpoint, length);
        }
        if (c.direction == kDirIn) {
            // The device may return more than asked: an 18-byte device descriptor for an 8-byte
            // request goes out as 8 bytes with actual_length 8.
            if (result.data.size() > length) {
                result.data.resize(length);
            }
            reply.actualLength = static_cast<int32_t>(result.data.size());
        } else {
            // OUT replies carry no data; actual_length is what the device took, or 0 when the
            // transfer failed.
            reply.actualLength = result.status == kStatusOk ? result.taken : 0;
            result.data.clear();
        }
        reply.status = result.status;
        // The header must precede the IN payload, which the host reads right after it.
        if (!WriteExactly(fd, EncodeReply(reply)) ||
            (!result.data.empty() && !WriteExactly(fd, result.data))) {
            return false;
        }
    }
}

}  // namespace quorvan::usbip_key
