// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows 4.x facilities: the configuration manager's entries of the plugged keys, the ASPI
// module with one host adapter per key, and the VWIN32 device's DOS volume locks.
#include "platform/sim/SimWin4x.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "platform/sim/SimCore.h"
#include "platform/sim/SimOpcodes.h"

namespace quorvan::sim::detail {

namespace {

// A SCSI device id: vendor (8) and product (16) identification padded with '_', then revision.
std::string ScsiDeviceId(const std::string& vendor, const std::string& product) {
    std::string id;
    const auto field = [&id](const std::string& text, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
            id.push_back(std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_');
        }
    };
    field(vendor, 8);
    field(product, 16);
    return id + "1100";
}

std::string Hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The key's own part of its units' instances: the serial number where the USB device has a
// usable one, else its hub and port (as the USB device's own instance is formed).
std::string KeyInstanceId(const KeyFacts& key) {
    bool usable = !key.serial.empty() && !key.serialShared;
    for (unsigned char c : key.serial) {
        usable = usable && std::isalnum(c) != 0;
    }
    if (usable) {
        return key.serial;
    }
    char text[32];
    std::snprintf(text, sizeof text, "5%02u%02u", key.hub, key.port);
    return text;
}

}  // namespace

std::vector<Win4xEntry> Win4xRegistry(const std::vector<KeyFacts>& keys, bool windowsMe) {
    std::vector<Win4xEntry> entries;
    uint32_t next = 0xC29A3E10;
    const auto add = [&](std::string hardwareKey, std::string deviceClass) -> Win4xEntry& {
        Win4xEntry entry;
        entry.subkey = Hex8(next);
        next += 0x130;
        entry.hardwareKey = std::move(hardwareKey);
        entry.deviceClass = std::move(deviceClass);
        entries.push_back(std::move(entry));
        return entries.back();
    };
    add("ROOT\\PCI\\0000", "System");
    add("PCI\\VEN_8086&DEV_7111&SUBSYS_00000000&REV_01\\BUS_00&DEV_07&FUNC_01", "hdc");
    Win4xEntry& fixed =
        add("ESDI\\GENERIC_IDE__DISK_TYPE47_\\MF&CHILD0000&PCI&VEN_8086&DEV_7111", "DiskDrive");
    fixed.letter = 'C';
    add("USB\\ROOT_HUB\\PCI&VEN_8086&DEV_7112&SUBSYS_00000000&REV_01&BUS_00&DEV_07&FUNC_02", "USB");

    // The configuration manager walks the device tree: the keys by hub, then port.
    std::vector<const KeyFacts*> byPort;
    for (const KeyFacts& key : keys) {
        byPort.push_back(&key);
    }
    std::stable_sort(byPort.begin(), byPort.end(), [](const KeyFacts* a, const KeyFacts* b) {
        return std::pair(a->hub, a->port) < std::pair(b->hub, b->port);
    });
    for (const KeyFacts* keyFacts : byPort) {
        const KeyFacts& key = *keyFacts;
        const std::string id = KeyInstanceId(key);
        add("USB\\VID_090C&PID_1000\\" + id, "USB");
        const bool smi = key.inquiry != InquiryForm::Generic;
        const std::string vendor =
            smi ? (key.inquiry == InquiryForm::MemoryBar ? "" : "SMI") : "Generic";
        for (size_t lun = 0; lun < key.units.size(); ++lun) {
            const KeyFacts::Unit& unit = key.units[lun];
            const std::string lunText = std::to_string(lun);
            std::string hardwareKey;
            if (windowsMe) {
                const std::string kind = unit.cdrom ? "CDROM" : "DISK";
                hardwareKey = "SCSI\\" + ScsiDeviceId(vendor, "USB " + kind) + "\\USBSTOR&" + kind +
                              "&" + id + "&" + lunText;
            } else if (smi) {
                const std::string lun2 = (lun < 10 ? "0" : "") + lunText;
                hardwareKey =
                    "SCSI\\" + ScsiDeviceId(vendor, key.product) + "\\SMIMB&" + id + "&0&" + lun2;
            } else {
                hardwareKey =
                    "SCSI\\" + ScsiDeviceId(vendor, key.product) + "\\GENUSB&" + id + "&" + lunText;
            }
            Win4xEntry& entry = add(std::move(hardwareKey), unit.cdrom ? "CDROM" : "DiskDrive");
            entry.storage = true;
            entry.letter = unit.letter;
            entry.lun = static_cast<uint32_t>(lun);
            entry.target = 0;
        }
    }
    return entries;
}

// ---------------------------------------------------------------------------------------------
// The machine's Windows 4.x side: ASPI host adapters over the plugged keys, the VWIN32 device

std::vector<Win4xEntry> Core::Win4xEntries() const {
    if (!Win4x()) {
        return {};
    }
    std::vector<KeyFacts> facts;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].plugged) {
            facts.push_back(Facts(k));
        }
    }
    return Win4xRegistry(facts, os.minor == kWindowsMe.minor);
}

std::vector<std::optional<size_t>> Core::AspiAdapters() const {
    std::vector<std::optional<size_t>> adapters{std::nullopt};
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].plugged) {
            adapters.emplace_back(k);
        }
    }
    return adapters;
}

platform::AspiOutcome Core::AspiExecute(const platform::AspiRequest& r, StallGate& gate) {
    constexpr uint8_t kDirIn = 0x08;
    constexpr uint8_t kDirOut = 0x10;
    constexpr uint8_t kHostSelectionTimeout = 0x11;
    constexpr uint8_t kHostDataOverUnderrun = 0x12;
    platform::AspiOutcome o;
    const auto adapters = AspiAdapters();
    if (r.adapter >= adapters.size()) {
        o.status = platform::kAspiInvalidAdapter;
        return o;
    }
    const bool in = (r.flags & kDirIn) != 0;
    const bool out = (r.flags & kDirOut) != 0;
    if ((in && out) || (!r.data.empty() && !in && !out) || r.cdbLength == 0 || r.cdbLength > 16) {
        o.status = platform::kAspiInvalidCommand;
        return o;
    }
    platform::PassThroughRequest request;
    std::copy_n(r.cdb.begin(), r.cdbLength, request.cdb.begin());
    request.cdbLength = 16;
    request.direction = r.data.empty()
                            ? platform::DataDirection::None
                            : (in ? platform::DataDirection::In : platform::DataDirection::Out);
    request.data = r.data;
    request.timeoutSeconds = r.timeoutMs / 1000;
    if (!adapters[r.adapter]) {
        // The fixed disk on the IDE controller answers INQUIRY and nothing else here.
        if (r.target != 0 || r.lun != 0) {
            o.status = platform::kAspiNoDevice;
            return o;
        }
        if (request.cdb[0] == opcode::kInquiry && in) {
            static constexpr char kAnswer[] = "\0\0\x02\x02\x1f\0\0\0ATA     GENERIC IDE DISK";
            std::fill(r.data.begin(), r.data.end(), uint8_t{0});
            std::copy_n(kAnswer, std::min(r.data.size(), sizeof kAnswer - 1), r.data.begin());
            o.status = platform::kAspiCompleted;
        } else {
            o.status = platform::kAspiError;
            o.targetStatus = platform::kScsiCheckCondition;
            o.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0x00};
        }
        return o;
    }
    const size_t k = *adapters[r.adapter];
    if (r.target != 0 || r.lun >= keys[k].letters.size()) {
        o.status = platform::kAspiNoDevice;
        return o;
    }
    const platform::PassThroughOutcome outcome =
        Command(k, r.lun, keys[k].generation, keys[k].letters[r.lun], request, gate);
    if (gate.ms != 0 && !gate.passed) {
        return o;  // sent again after the wait
    }
    if (!outcome.systemOk) {
        o.status = platform::kAspiError;
        o.hostStatus = kHostSelectionTimeout;
        return o;
    }
    o.targetStatus = outcome.scsiStatus;
    std::copy_n(outcome.sense.begin(), std::min<size_t>(o.sense.size(), r.senseLength),
                o.sense.begin());
    if (outcome.scsiStatus != platform::kScsiGood) {
        o.status = platform::kAspiError;
    } else if (outcome.bytesTransferred < r.data.size()) {
        o.status = platform::kAspiError;
        o.hostStatus = kHostDataOverUnderrun;
    } else {
        o.status = platform::kAspiCompleted;
    }
    return o;
}

namespace {

// wnaspi32.dll of a Windows 4.x machine. Its handle value is made up and stable.
class SimAspiModule : public platform::AspiModule {
public:
    SimAspiModule(std::shared_ptr<Core> core, AspiModuleState state)
        : m_core(std::move(core)), m_state(state) {}

    uintptr_t Handle() const override { return kModuleHandle; }

    uintptr_t ProcAddress(std::string_view name) const override {
        if (name == "GetASPI32SupportInfo" && m_state != AspiModuleState::NoSupportInfo) {
            return kModuleHandle + 0x1040;
        }
        if (name == "SendASPI32Command" && m_state != AspiModuleState::NoSendCommand) {
            return kModuleHandle + 0x10A0;
        }
        return 0;
    }

    // SS_COMP in the high byte, the number of host adapters in the low byte.
    std::optional<uint32_t> GetSupportInfo() override {
        if (ProcAddress("GetASPI32SupportInfo") == 0) {
            return std::nullopt;
        }
        Session session(*m_core);
        const auto count = static_cast<uint32_t>(m_core->AspiAdapters().size());
        return (uint32_t{platform::kAspiCompleted} << 8) | (count & 0xFF);
    }

    std::optional<platform::AspiOutcome> Execute(const platform::AspiRequest& request) override {
        if (ProcAddress("SendASPI32Command") == 0) {
            return std::nullopt;
        }
        return Stalled(*m_core,
                       [&](StallGate& gate) { return m_core->AspiExecute(request, gate); });
    }

private:
    static constexpr uintptr_t kModuleHandle = 0x7FC00000;
    std::shared_ptr<Core> m_core;
    AspiModuleState m_state;
};

// "\\.\vwin32": the DOS generic block-device request 440Dh with the lock (4Ah) and unlock (6Ah)
// of a logical volume, category 48h (FAT32-aware) or 08h. A lock holds the unit as a volume lock
// does (a second holder is refused) until it is unlocked on its own drive: closing the device
// does not end it (the system keeps the lock for the drive, not for the handle), so a lock
// released on another drive, or not at all, stays held for as long as the process runs.
class SimVwin32 : public platform::Vwin32Device {
public:
    SimVwin32(std::shared_ptr<Core> core, uint64_t id) : m_core(std::move(core)), m_id(id) {}

    std::optional<platform::DosRegisters> DosIoctl(const platform::DosRegisters& in) override {
        constexpr uint32_t kGenericIoctl = 0x440D;
        constexpr uint8_t kLock = 0x4A;
        constexpr uint8_t kUnlock = 0x6A;
        constexpr uint16_t kErrorInvalidFunction = 0x01;
        constexpr uint16_t kErrorAccessDenied = 0x05;
        constexpr uint16_t kErrorInvalidDrive = 0x0F;
        Session session(*m_core);
        platform::DosRegisters out = in;
        const auto refuse = [&out](uint16_t error) {
            out.eax = error;
            out.flags |= platform::kDosCarryFlag;
            return out;
        };
        out.flags &= ~platform::kDosCarryFlag;
        const auto minor = static_cast<uint8_t>(in.ecx & 0xFF);
        const auto category = static_cast<uint8_t>((in.ecx >> 8) & 0xFF);
        const auto drive = static_cast<uint8_t>(in.ebx & 0xFF);
        const auto level = static_cast<uint8_t>((in.ebx >> 8) & 0xFF);
        if ((in.eax & 0xFFFF) != kGenericIoctl || (category != 0x48 && category != 0x08) ||
            (minor != kLock && minor != kUnlock) || (minor == kLock && level > 3)) {
            return refuse(kErrorInvalidFunction);
        }
        if (drive == 0 || drive > 26) {
            return refuse(kErrorInvalidDrive);
        }
        const char letter = static_cast<char>('A' + drive - 1);
        if (letter == 'C') {
            return out;  // the fixed disk: nothing else uses it here
        }
        const auto unit = m_core->UnitAt(letter);
        if (!unit) {
            return refuse(kErrorInvalidDrive);
        }
        auto it = m_core->lockOwner.find(*unit);
        if (minor == kLock) {
            if (it != m_core->lockOwner.end() && it->second != m_id) {
                return refuse(kErrorAccessDenied);
            }
            m_core->lockOwner[*unit] = m_id;
        } else if (it != m_core->lockOwner.end() && it->second == m_id) {
            m_core->lockOwner.erase(it);
        } else {
            return refuse(kErrorAccessDenied);
        }
        return out;
    }

private:
    std::shared_ptr<Core> m_core;
    uint64_t m_id;
};

class SimWin4x : public platform::Win4x {
public:
    explicit SimWin4x(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

    std::unique_ptr<platform::AspiModule> LoadAspi() override {
        Session session(*m_core);
        if (!m_core->Win4x() || m_core->aspi == AspiModuleState::Missing) {
            return nullptr;
        }
        return std::make_unique<SimAspiModule>(m_core, m_core->aspi);
    }

    std::unique_ptr<platform::Vwin32Device> OpenVwin32() override {
        Session session(*m_core);
        if (!m_core->Win4x()) {
            return nullptr;
        }
        return std::make_unique<SimVwin32>(m_core, m_core->nextHandle++);
    }

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace

std::unique_ptr<platform::Win4x> MakeWin4x(std::shared_ptr<Core> core) {
    return std::make_unique<SimWin4x>(std::move(core));
}

}  // namespace quorvan::sim::detail
