// SPDX-License-Identifier: GPL-3.0-or-later
// The command blocks an emulated key answers, by name: the standard SCSI commands, the
// controller's vendor commands of each group (operation code and sub-opcode), and the vendor
// descriptor requests its hub forwards. This is the model's own table, written from the
// controller's command tables; the device library keeps its own.
#pragma once

#include <cstdint>

namespace quorvan::sim::opcode {

// Standard commands (6- and 10-byte CDBs).
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kReadCapacity = 0x25;  // READ CAPACITY(10)
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;

// Vendor commands: 16-byte CDBs. F0 and F1 carry a sub-opcode in byte 1 and the sector count in
// byte 11; D3 and D4 move hidden-area sectors (address at bytes 2..5, count at 7..8).
inline constexpr uint8_t kVendorRead = 0xF0;
inline constexpr uint8_t kVendorWrite = 0xF1;
inline constexpr uint8_t kHiddenRead = 0xD3;
inline constexpr uint8_t kHiddenWrite = 0xD4;
// C0..FF: the vendor-specific operation codes, which an ordinary stick does not know.
inline constexpr uint8_t kFirstVendorOpcode = 0xC0;

// A vendor command: its operation code and sub-opcode.
struct VendorCommand {
    uint8_t op;
    uint8_t sub;
};

// First generation (SM3252).
namespace first {
inline constexpr VendorCommand kReadCid{kVendorRead, 0x02};
inline constexpr VendorCommand kReadPar{kVendorRead, 0x04};
inline constexpr VendorCommand kReadWpro{kVendorRead, 0x05};
inline constexpr VendorCommand kReadFlash{kVendorRead, 0x20};
inline constexpr VendorCommand kReadSfr{kVendorRead, 0x26};
inline constexpr VendorCommand kReadRam{kVendorRead, 0x2A};  // three pages from byte 7's
inline constexpr VendorCommand kCloseArea{kVendorRead, 0x2B};
inline constexpr VendorCommand kApply{kVendorRead, 0x2C};
inline constexpr VendorCommand kWriteCid{kVendorWrite, 0x03};
inline constexpr VendorCommand kWriteWpro{kVendorWrite, 0x10};
// With one sector: the login (or logout) record; without data: the second closing command.
inline constexpr VendorCommand kSwitch{kVendorWrite, 0x11};
}  // namespace first

// Second generation, 9..15 (SM3254, SM3255).
namespace middle {
inline constexpr VendorCommand kReadCid{kVendorRead, 0x02};
inline constexpr VendorCommand kReadPar{kVendorRead, 0x04};
inline constexpr VendorCommand kReadFlash{kVendorRead, 0x20};
inline constexpr VendorCommand kReadSfr{kVendorRead, 0x26};
inline constexpr VendorCommand kCloseArea{kVendorRead, 0x2B};
inline constexpr VendorCommand kApply{kVendorRead, 0x2C};
inline constexpr VendorCommand kReadRam{kVendorRead, 0x30};  // two pages from byte 2's
inline constexpr VendorCommand kLoginQuery{kVendorRead, 0x40};
inline constexpr VendorCommand kWriteCid{kVendorWrite, 0x03};
// With one sector: open the security area; without data: the second closing command.
inline constexpr VendorCommand kSwitch{kVendorWrite, 0x11};
}  // namespace middle

// Second generation, 16..28 (every other model text).
namespace late {
inline constexpr VendorCommand kReadCid{kVendorRead, 0x01};
inline constexpr VendorCommand kReadSfr{kVendorRead, 0x03};
inline constexpr VendorCommand kReadRam{kVendorRead, 0x04};  // 1 to 3 pages from byte 2's
inline constexpr VendorCommand kReadFlash{kVendorRead, 0x06};
inline constexpr VendorCommand kReadWpro{kVendorRead, 0x10};
// One sector with byte 7 zero: the PAR block; three sectors: RAM pages from byte 7's.
inline constexpr VendorCommand kReadParOrRam{kVendorRead, 0x2A};
inline constexpr VendorCommand kApply{kVendorRead, 0x2C};
inline constexpr VendorCommand kApplyImage{kVendorWrite, 0x0A};  // with a 2048-byte code image
inline constexpr VendorCommand kWriteWpro{kVendorWrite, 0x10};
inline constexpr VendorCommand kOpen{kVendorWrite, 0x11};
inline constexpr VendorCommand kWriteCid{kVendorWrite, 0x41};
inline constexpr VendorCommand kClose{kVendorWrite, 0xF0};
inline constexpr VendorCommand kClose3260{kVendorWrite, 0xF4};  // 3260AA/AB/AD and 3261AA
}  // namespace late

// The hub's standard GET_DESCRIPTOR request (device to host) and the controller's vendor
// descriptor types it forwards.
inline constexpr uint8_t kRequestTypeDeviceIn = 0x80;
inline constexpr uint8_t kGetDescriptor = 0x06;
inline constexpr uint8_t kSecurityDescriptor = 0xC0;  // password record and hint
inline constexpr uint8_t kOpenDescriptor = 0xC1;      // opens the security area
inline constexpr uint8_t kCloseDescriptor = 0xC2;     // closes it

}  // namespace quorvan::sim::opcode
