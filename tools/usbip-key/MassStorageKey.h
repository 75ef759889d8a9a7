// SPDX-License-Identifier: GPL-3.0-or-later
// One key of a simulated machine as a USB device: a high-speed mass-storage device with one
// Bulk-Only Transport interface. Its descriptors carry the key's identity strings; every SCSI
// command block that arrives in a CBW goes to the key's unit for the CBW's LUN (the CD-ROM unit
// first when the key has one, then the disk) through the machine's volumes, as a host's
// pass-through request would. The few standard commands that the kernel's disk and CD-ROM drivers
// send and the key does not answer itself (REQUEST SENSE, MODE SENSE, PREVENT/ALLOW, START STOP,
// SYNCHRONIZE CACHE, READ TOC) are answered here. The controller's vendor descriptor requests
// (GET_DESCRIPTOR of types 0xC0 to 0xC2) reach the key through the machine's hub.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UsbIp.h"
#include "platform/System.h"

namespace quorvan::sim {
class SimMachine;
}

namespace quorvan::usbip_key {

// The device's USB ids. 090c is the controller maker's vendor id; the product id is one of its
// flash-disk ids that the kernel's usb-storage has no quirk entry for.
inline constexpr uint16_t kVendorId = 0x090C;
inline constexpr uint16_t kProductId = 0x1000;
inline constexpr uint32_t kBulkInEndpoint = 1;   // address 0x81
inline constexpr uint32_t kBulkOutEndpoint = 2;  // address 0x02
inline constexpr size_t kCbwSize = 31;
inline constexpr size_t kCswSize = 13;
inline constexpr size_t kMaxLuns = 16;  // Bulk-Only allows LUNs 0 to 15

class MassStorageKey : public UsbDevice {
public:
    MassStorageKey(std::shared_ptr<sim::SimMachine> machine, int keyIndex);

    TransferResult Control(const std::array<uint8_t, 8>& setup, std::span<const uint8_t> outData,
                           uint32_t inLength) override;
    TransferResult BulkOut(uint32_t endpoint, std::span<const uint8_t> data) override;
    TransferResult BulkIn(uint32_t endpoint, uint32_t inLength) override;

    // Descriptors as the device answers them.
    std::vector<uint8_t> DeviceDescriptor() const;
    std::vector<uint8_t> ConfigurationDescriptor() const;
    std::optional<std::vector<uint8_t>> StringDescriptor(uint8_t index) const;

    // Units the key shows now (at least 1: the answer to GET_MAX_LUN is this minus one).
    size_t UnitCount() const;
    // Prints every command block and its outcome on standard error.
    void SetVerbose(bool verbose) { m_verbose = verbose; }

private:
    enum class Phase : uint8_t { Command, DataIn, DataOut, Status };

    // A command and what came of it.
    struct Executed {
        bool good = true;
        std::vector<uint8_t> data;  // IN: the bytes the unit returned
    };

    void ResetBulkOnly();
    TransferResult VendorDescriptor(const std::array<uint8_t, 8>& setup, uint32_t inLength);
    Executed Execute(uint8_t lun, std::span<const uint8_t> cdb, platform::DataDirection direction,
                     std::vector<uint8_t>& buffer);
    std::optional<Executed> AnswerLocally(uint8_t lun, std::span<const uint8_t> cdb,
                                          uint32_t length);
    Executed ReadToc(uint8_t lun, std::span<const uint8_t> cdb, uint32_t length);
    void SetSense(uint8_t lun, uint8_t key, uint8_t asc, uint8_t ascq);
    std::vector<char> Letters() const;

    std::shared_ptr<sim::SimMachine> m_machine;
    int m_keyIndex;
    std::string m_manufacturer;
    std::string m_product;
    std::string m_serial;
    bool m_verbose = false;

    // Bulk-Only state of the command in progress.
    Phase m_phase = Phase::Command;
    uint32_t m_tag = 0;
    uint32_t m_expected = 0;  // dCBWDataTransferLength
    uint8_t m_lun = 0;
    std::array<uint8_t, 16> m_cdb{};
    uint8_t m_cdbLength = 0;
    std::vector<uint8_t> m_data;  // IN: to send; OUT: received so far
    size_t m_sent = 0;
    bool m_good = true;
    // Sense of the last CHECK CONDITION of each LUN, for the REQUEST SENSE that follows it.
    std::array<std::vector<uint8_t>, kMaxLuns> m_sense;
};

}  // namespace quorvan::usbip_key
