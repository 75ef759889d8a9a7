// SPDX-License-Identifier: GPL-3.0-or-later
#include "MassStorageKey.h"

#include <algorithm>
#include <cstdio>

#include "platform/sim/SimMachine.h"

namespace quorvan::usbip_key {
namespace {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr uint8_t kCswGood = 0;
constexpr uint8_t kCswFailed = 1;

// Standard requests (USB 2.0 chapter 9) and the two Bulk-Only class requests.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetAddress = 0x05;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;
constexpr uint8_t kBulkOnlyReset = 0xFF;
constexpr uint8_t kGetMaxLun = 0xFE;

constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescString = 3;
// The controller's vendor descriptor types: its security functions (read the stored password and
// hint, open the security area, close it).
constexpr uint8_t kDescSecurityRead = 0xC0;
constexpr uint8_t kDescSecurityClose = 0xC2;

// SCSI operation codes answered here.
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kStartStop = 0x1B;
constexpr uint8_t kPreventAllow = 0x1E;
constexpr uint8_t kSynchronizeCache = 0x35;
constexpr uint8_t kReadToc = 0x43;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kReadCapacity = 0x25;

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The longest data stage of one command: Linux sends at most max_sectors (240 sectors on
// usb-storage, more on uas); 16 MiB leaves room for both.
constexpr uint32_t kMaxCommandBytes = 16 * 1024 * 1024;

TransferResult Stall() {
    return TransferResult{kStatusStall, {}, 0};
}

TransferResult InData(std::vector<uint8_t> data, uint32_t inLength) {
    if (data.size() > inLength) {
        data.resize(inLength);
    }
    return TransferResult{kStatusOk, std::move(data), 0};
}

std::string JsonString(const nlohmann::json& j, const char* name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

MassStorageKey::MassStorageKey(std::shared_ptr<sim::SimMachine> machine, int keyIndex)
    : m_machine(std::move(machine)), m_keyIndex(keyIndex) {
    const nlohmann::json keys = m_machine->Describe()["keys"];
    if (keyIndex >= 0 && static_cast<size_t>(keyIndex) < keys.size()) {
        const auto& key = keys[static_cast<size_t>(keyIndex)];
        m_manufacturer = JsonString(key, "manufacturer");
        m_product = JsonString(key, "product");
        m_serial = JsonString(key, "serial");
    }
}

std::vector<char> MassStorageKey::Letters() const {
    return m_machine->LettersOf(m_keyIndex);
}

size_t MassStorageKey::UnitCount() const {
    return std::clamp<size_t>(Letters().size(), 1, kMaxLuns);
}

// ---------------------------------------------------------------------------------------------
// Descriptors

std::vector<uint8_t> MassStorageKey::DeviceDescriptor() const {
    return {18,
            kDescDevice,
            0x00,
            0x02,  // USB 2.0
            0,
            0,
            0,   // class in the interface
            64,  // endpoint 0 packet size
            static_cast<uint8_t>(kVendorId),
            static_cast<uint8_t>(kVendorId >> 8),
            static_cast<uint8_t>(kProductId),
            static_cast<uint8_t>(kProductId >> 8),
            0x00,
            0x11,  // device release 11.00
            1,
            2,
            static_cast<uint8_t>(m_serial.empty() ? 0 : 3),
            1};  // one configuration
}

std::vector<uint8_t> MassStorageKey::ConfigurationDescriptor() const {
    constexpr uint8_t kTotal = 9 + 9 + 7 + 7;
    return {9, kDescConfiguration, kTotal, 0, 1, 1, 0,
            0x80,  // bus powered
            100,   // 200 mA
            // Interface 0: mass storage, SCSI transparent command set, Bulk-Only Transport.
            9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,
            // Bulk IN and bulk OUT, 512-byte packets (high speed).
            7, 5, static_cast<uint8_t>(0x80 | kBulkInEndpoint), 0x02, 0x00, 0x02, 0,  //
            7, 5, static_cast<uint8_t>(kBulkOutEndpoint), 0x02, 0x00, 0x02, 0};
}

std::optional<std::vector<uint8_t>> MassStorageKey::StringDescriptor(uint8_t index) const {
    if (index == 0) {
        return std::vector<uint8_t>{4, kDescString, 0x09, 0x04};  // English (United States)
    }
    const std::string* text = index == 1   ? &m_manufacturer
                              : index == 2 ? &m_product
                              : index == 3 ? &m_serial
                                           : nullptr;
    if (text == nullptr) {
        return std::nullopt;
    }
    // UTF-16LE of the identity strings (plain ASCII in the key's blocks); at most 126 characters
    // fit the one-byte length.
    const size_t chars = std::min<size_t>(text->size(), 126);
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * chars), kDescString};
    for (size_t i = 0; i < chars; ++i) {
        d.push_back(static_cast<uint8_t>((*text)[i]));
        d.push_back(0);
    }
    return d;
}

// ---------------------------------------------------------------------------------------------
// Control endpoint

TransferResult MassStorageKey::Control(const std::array<uint8_t, 8>& setup,
                                       std::span<const uint8_t> /*outData*/, uint32_t inLength) {
    const uint8_t requestType = setup[0];
    const uint8_t request = setup[1];
    const uint16_t value = Le16(&setup[2]);
    const uint8_t type = requestType & 0x60;
    if (type == 0x00) {  // standard
        switch (request) {
            case kGetDescriptor: {
                const uint8_t kind = static_cast<uint8_t>(value >> 8);
                if (kind == kDescDevice) {
                    // The first request after a port reset: whatever the Bulk-Only state was,
                    // the host starts afresh.
                    ResetBulkOnly();
                    return InData(DeviceDescriptor(), inLength);
                }
                if (kind == kDescConfiguration && (value & 0xFF) == 0) {
                    return InData(ConfigurationDescriptor(), inLength);
                }
                if (kind == kDescString) {
                    if (auto d = StringDescriptor(static_cast<uint8_t>(value))) {
                        return InData(std::move(*d), inLength);
                    }
                }
                if (kind >= kDescSecurityRead && kind <= kDescSecurityClose) {
                    return VendorDescriptor(setup, inLength);
                }
                // Device qualifier, BOS and unknown indexes: not supported.
                return Stall();
            }
            case kGetStatus:
                return InData({0, 0}, inLength);
            case kGetConfiguration:
                return InData({1}, inLength);
            case kGetInterface:
                return InData({0}, inLength);
            case kSetAddress:
            case kSetConfiguration:
            case kSetInterface:
                return TransferResult{};
            case kClearFeature:
                // ENDPOINT_HALT on a bulk endpoint: this device never halts one for long, there
                // is nothing to clear.
                return TransferResult{};
            default:
                return Stall();
        }
    }
    if (type == 0x20) {  // class
        if (request == kGetMaxLun && requestType == 0xA1) {
            return InData({static_cast<uint8_t>(UnitCount() - 1)}, inLength);
        }
        if (request == kBulkOnlyReset && requestType == 0x21) {
            ResetBulkOnly();
            return TransferResult{};
        }
    }
    return Stall();
}

// The key answers these itself, from its own record and login state: the simulated machine's hub
// forwards the request to the key's port as a host's hub driver would. A refusal is a STALL.
TransferResult MassStorageKey::VendorDescriptor(const std::array<uint8_t, 8>& setup,
                                                uint32_t inLength) {
    const auto [hub, port] = m_machine->HubPortOf(m_keyIndex);
    auto handle = m_machine->GetDeviceInterfaces().Open(sim::SimMachine::HubPath(hub),
                                                        platform::DeviceAccess::Read);
    if (!handle) {
        return Stall();
    }
    std::vector<uint8_t> data(Le16(&setup[6]), 0);
    const platform::UsbRequestOutcome outcome = handle->DescriptorRequest(port, setup, data);
    if (!outcome.accepted) {
        return Stall();
    }
    data.resize(std::min<size_t>(outcome.bytesTransferred, data.size()));
    return InData(std::move(data), inLength);
}

void MassStorageKey::ResetBulkOnly() {
    m_phase = Phase::Command;
    m_data.clear();
    m_sent = 0;
}

// ---------------------------------------------------------------------------------------------
// Bulk-Only Transport

TransferResult MassStorageKey::BulkOut(uint32_t endpoint, std::span<const uint8_t> data) {
    if (endpoint != kBulkOutEndpoint) {
        return Stall();
    }
    const bool looksLikeCbw = data.size() == kCbwSize && Le32(data.data()) == kCbwSignature;
    if (m_phase == Phase::DataOut && !looksLikeCbw) {
        m_data.insert(m_data.end(), data.begin(), data.end());
        if (m_data.size() >= m_expected) {
            m_data.resize(m_expected);
            Executed done = Execute(m_lun, std::span(m_cdb).first(m_cdbLength),
                                    platform::DataDirection::Out, m_data);
            m_good = done.good;
            m_sent = m_expected;  // the device took every byte the host sent
            m_phase = Phase::Status;
        }
        return TransferResult{kStatusOk, {}, static_cast<int32_t>(data.size())};
    }
    // A CBW. One arriving in the middle of another command means the host gave that command up.
    if (!looksLikeCbw) {
        return Stall();
    }
    // The host's length is trusted only up to what a real key's transfer can be; a CBW asking
    // for more (up to 4 GiB) would have the data stage allocated whole.
    if (Le32(data.data() + 8) > kMaxCommandBytes) {
        ResetBulkOnly();
        return Stall();
    }
    m_tag = Le32(data.data() + 4);
    m_expected = Le32(data.data() + 8);
    const bool in = (data[12] & 0x80) != 0;
    m_lun = data[13] & 0x0F;
    m_cdbLength = std::clamp<uint8_t>(data[14] & 0x1F, 1, 16);
    m_cdb.fill(0);
    std::copy_n(data.begin() + 15, m_cdbLength, m_cdb.begin());
    m_data.clear();
    m_sent = 0;
    if (m_verbose) {
        std::fprintf(stderr, "usbip-key: LUN %u CDB", m_lun);
        for (size_t i = 0; i < m_cdbLength; ++i) {
            std::fprintf(stderr, " %02X", m_cdb[i]);
        }
        std::fprintf(stderr, " (%s %u bytes)\n", in ? "in" : "out", m_expected);
    }
    if (m_expected == 0 || in) {
        const auto direction =
            m_expected == 0 ? platform::DataDirection::None : platform::DataDirection::In;
        m_data.assign(m_expected, 0);
        Executed done = Execute(m_lun, std::span(m_cdb).first(m_cdbLength), direction, m_data);
        m_good = done.good;
        m_data = std::move(done.data);
        m_phase = m_expected == 0 ? Phase::Status : Phase::DataIn;
    } else {
        m_phase = Phase::DataOut;
    }
    return TransferResult{kStatusOk, {}, static_cast<int32_t>(data.size())};
}

TransferResult MassStorageKey::BulkIn(uint32_t endpoint, uint32_t inLength) {
    if (endpoint != kBulkInEndpoint) {
        return Stall();
    }
    if (m_phase == Phase::DataIn) {
        const size_t available = m_data.size() > m_sent ? m_data.size() - m_sent : 0;
        const size_t n = std::min<size_t>(inLength, available);
        std::vector<uint8_t> chunk(m_data.begin() + static_cast<ptrdiff_t>(m_sent),
                                   m_data.begin() + static_cast<ptrdiff_t>(m_sent + n));
        m_sent += n;
        // A short packet ends the data stage; so does the last byte the host asked for.
        if (n < inLength || m_sent >= m_expected) {
            m_phase = Phase::Status;
        }
        return TransferResult{kStatusOk, std::move(chunk), 0};
    }
    if (m_phase == Phase::Status && inLength >= kCswSize) {
        std::vector<uint8_t> csw(kCswSize, 0);
        PutLe32(csw.data(), kCswSignature);
        PutLe32(csw.data() + 4, m_tag);
        const uint32_t moved = static_cast<uint32_t>(std::min<size_t>(m_sent, m_expected));
        PutLe32(csw.data() + 8, m_expected - moved);  // residue
        csw[12] = m_good ? kCswGood : kCswFailed;
        m_phase = Phase::Command;
        m_data.clear();
        return TransferResult{kStatusOk, std::move(csw), 0};
    }
    return Stall();
}

// ---------------------------------------------------------------------------------------------
// SCSI commands

void MassStorageKey::SetSense(uint8_t lun, uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;  // current error, fixed format
    s[2] = key;
    s[7] = 10;  // additional length: bytes 8..17
    s[12] = asc;
    s[13] = ascq;
    m_sense[lun] = std::move(s);
}

MassStorageKey::Executed MassStorageKey::Execute(uint8_t lun, std::span<const uint8_t> cdb,
                                                 platform::DataDirection direction,
                                                 std::vector<uint8_t>& buffer) {
    const auto length = static_cast<uint32_t>(buffer.size());
    if (auto local = AnswerLocally(lun, cdb, length)) {
        if (local->good && lun < kMaxLuns && cdb[0] != kRequestSense) {
            m_sense[lun].clear();
        }
        return std::move(*local);
    }
    Executed result;
    const std::vector<char> letters = Letters();
    std::unique_ptr<platform::Volume> volume;
    if (lun < letters.size()) {
        volume = m_machine->GetVolumes().Open(letters[lun]);
    }
    if (!volume) {
        // ILLEGAL REQUEST / LOGICAL UNIT NOT SUPPORTED: the layout has fewer units since the
        // host last asked (a repartition before the re-plug).
        SetSense(lun, 0x05, 0x25, 0x00);
        result.good = false;
        return result;
    }
    platform::PassThroughRequest request;
    std::copy(cdb.begin(), cdb.end(), request.cdb.begin());
    request.cdbLength = static_cast<uint8_t>(cdb.size());
    request.direction = direction;
    request.data = buffer;
    const platform::PassThroughOutcome outcome = volume->PassThrough(request);
    if (!outcome.systemOk) {
        // The key was pulled or broke under the command: HARDWARE ERROR / INTERNAL TARGET FAILURE.
        SetSense(lun, 0x04, 0x44, 0x00);
        result.good = false;
    } else if (outcome.scsiStatus != platform::kScsiGood) {
        m_sense[lun].assign(outcome.sense.begin(), outcome.sense.begin() + outcome.senseLength);
        if (m_sense[lun].empty()) {
            SetSense(lun, 0x04, 0x44, 0x00);
        }
        result.good = false;
    } else {
        m_sense[lun].clear();
    }
    if (direction == platform::DataDirection::In) {
        const size_t n = std::min<size_t>(outcome.bytesTransferred, buffer.size());
        result.data.assign(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
    }
    if (m_verbose && !result.good) {
        std::fprintf(stderr, "usbip-key: LUN %u: CHECK CONDITION, sense key %X\n", lun,
                     m_sense[lun].size() > 2 ? m_sense[lun][2] & 0x0F : 0);
    }
    return result;
}

// The standard commands the key itself does not know, with the answer a plain removable unit
// gives. nullopt: the key answers the command.
std::optional<MassStorageKey::Executed> MassStorageKey::AnswerLocally(uint8_t lun,
                                                                      std::span<const uint8_t> cdb,
                                                                      uint32_t length) {
    Executed e;
    switch (cdb[0]) {
        case kRequestSense: {
            std::vector<uint8_t> sense = m_sense[lun];
            if (sense.empty()) {
                SetSense(lun, 0x00, 0x00, 0x00);  // NO SENSE
                sense = m_sense[lun];
            }
            m_sense[lun].clear();
            sense.resize(std::min<size_t>(sense.size(), length));
            e.data = std::move(sense);
            return e;
        }
        case kModeSense6:
        case kModeSense10: {
            // Only the header: no block descriptors, no pages, medium not write-protected.
            if (cdb[0] == kModeSense6) {
                e.data = {3, 0, 0, 0};
            } else {
                e.data = {0, 6, 0, 0, 0, 0, 0, 0};
            }
            if (e.data.size() > length) {
                e.data.resize(length);
            }
            return e;
        }
        case kPreventAllow:
        case kStartStop:
        case kSynchronizeCache:
            return e;
        case kReadToc:
            return ReadToc(lun, cdb, length);
        default:
            return std::nullopt;
    }
}

// READ TOC, format 0: one data track from block 0 and the lead-out at the unit's capacity, which
// the key's READ CAPACITY gives. Other formats are not supported.
MassStorageKey::Executed MassStorageKey::ReadToc(uint8_t lun, std::span<const uint8_t> cdb,
                                                 uint32_t length) {
    Executed e;
    const bool msf = (cdb[1] & 0x02) != 0;
    const uint8_t format = cdb.size() > 9 ? static_cast<uint8_t>(cdb[9] >> 6) : 0;
    if (msf || format != 0 || (cdb[2] & 0x0F) != 0) {
        SetSense(lun, 0x05, 0x24, 0x00);
        e.good = false;
        return e;
    }
    std::array<uint8_t, 10> rc{};
    rc[0] = kReadCapacity;
    std::vector<uint8_t> capacity(8, 0);
    const Executed answer = Execute(lun, rc, platform::DataDirection::In, capacity);
    if (!answer.good || answer.data.size() < 8) {
        return answer;
    }
    const uint32_t leadOut = (uint32_t{answer.data[0]} << 24 | uint32_t{answer.data[1]} << 16 |
                              uint32_t{answer.data[2]} << 8 | answer.data[3]) +
                             1;
    e.data = {0, 18, 1, 1,
              // Track 1: data track (control 4), starts at block 0.
              0, 0x14, 1, 0, 0, 0, 0, 0,
              // Lead-out.
              0, 0x14, 0xAA, 0, static_cast<uint8_t>(leadOut >> 24),
              static_cast<uint8_t>(leadOut >> 16), static_cast<uint8_t>(leadOut >> 8),
              static_cast<uint8_t>(leadOut)};
    if (e.data.size() > length) {
        e.data.resize(length);
    }
    return e;
}

}  // namespace quorvan::usbip_key
