// SPDX-License-Identifier: GPL-3.0-or-later
#include "device/Aspi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "device/Library.h"
#include "device/Transport.h"

namespace quorvan::device {

namespace {

// The system's error codes for what ASPI reports without a SCSI status.
constexpr int kErrorProcNotFound = 127;  // the module lacks SendASPI32Command
constexpr int kErrorTimeout = 1460;      // the request was still pending after the wait
// SRB_HaStat: the data phase moved fewer (or more) bytes than the request block named.
constexpr uint8_t kHostDataOverUnderrun = 0x12;

// The command block's length in the request: the first 12 bytes, unless the command carries
// something past them (SM3255's Flash read keeps its page in byte 12). Cutting those bytes off
// would send the key another command; the request block's CDBByte field holds all 16.
uint8_t AspiCdbLength(const platform::PassThroughRequest& request) {
    const uint8_t length = std::min<uint8_t>(request.cdbLength, 16);
    const bool beyond = std::any_of(request.cdb.begin() + std::min(length, kAspiCdbLength),
                                    request.cdb.begin() + length, [](uint8_t b) { return b != 0; });
    return beyond ? length : std::min(length, kAspiCdbLength);
}

void LogMissingEntry() {
    DebugLog("Call wnaspi32.dll fail\r\n");
}

// One request block submitted and waited on; nullopt when the module lacks SendASPI32Command.
std::optional<platform::AspiOutcome> Submit(platform::AspiModule& module,
                                            const platform::AspiRequest& request) {
    return module.Execute(request);
}

platform::PassThroughOutcome ToOutcome(const std::optional<platform::AspiOutcome>& aspi,
                                       const platform::AspiRequest& request, bool dataIn) {
    platform::PassThroughOutcome outcome;
    if (!aspi) {
        outcome.osError = kErrorProcNotFound;
        return outcome;
    }
    switch (aspi->status) {
        case platform::kAspiCompleted:
            outcome.systemOk = true;
            outcome.bytesTransferred = static_cast<uint32_t>(request.data.size());
            return outcome;
        case platform::kAspiError:
            break;
        case platform::kAspiPending:
            outcome.osError = kErrorTimeout;
            return outcome;
        default:
            outcome.osError = aspi->status;  // aborted, no such adapter or device, bad request
            return outcome;
    }
    outcome.systemOk = true;
    if (aspi->hostStatus == kHostDataOverUnderrun && dataIn && aspi->targetStatus == 0) {
        // The device sent less than asked: a short answer, which the callers tell apart.
        outcome.bytesTransferred = 0;
        return outcome;
    }
    outcome.transportStatus = aspi->hostStatus;
    outcome.scsiStatus = aspi->targetStatus;
    const size_t sense = std::min<size_t>(request.senseLength, aspi->sense.size());
    std::copy_n(aspi->sense.begin(), sense, outcome.sense.begin());
    outcome.senseLength = static_cast<uint8_t>(sense);
    if (outcome.transportStatus == 0 && outcome.scsiStatus == platform::kScsiGood) {
        outcome.transportStatus = aspi->status;  // an error without a cause named
    }
    return outcome;
}

class AspiChannel : public platform::Volume {
public:
    AspiChannel(ModuleHandle module, uint8_t adapter, uint8_t target, uint32_t lun, bool locked)
        : m_module(std::move(module)),
          m_adapter(adapter),
          m_target(target),
          m_lun(lun),
          m_locked(locked) {}

    platform::PassThroughOutcome PassThrough(const platform::PassThroughRequest& request) override {
        const bool dataIn = request.direction != platform::DataDirection::Out;
        platform::AspiRequest srb;
        srb.adapter = m_adapter;
        srb.flags = dataIn ? platform::kAspiFlagsDataIn : platform::kAspiFlagsDataOut;
        srb.target = m_target;
        srb.lun = static_cast<uint8_t>(m_lun);
        srb.data = request.data;
        srb.senseLength = kAspiSenseLength;
        srb.cdbLength = AspiCdbLength(request);
        srb.cdb = request.cdb;
        srb.timeoutMs = kAspiWaitMs;
        return ToOutcome(Submit(*m_module, srb), srb, dataIn);
    }

    // ASPI has nothing to flush; each request is complete when its event is signalled.
    bool Flush() override { return true; }
    bool LockVolume() override { return m_locked; }
    bool UnlockVolume() override { return false; }
    bool DismountVolume() override { return m_locked; }

private:
    ModuleHandle m_module;
    uint8_t m_adapter;
    uint8_t m_target;
    uint32_t m_lun;
    bool m_locked;
};

}  // namespace

ModuleHandle LoadAspiModule(int& adapters) {
    adapters = 0;
    ModuleHandle module = platform::CurrentSystem().GetWin4x().LoadAspi();
    if (!module) {
        return nullptr;
    }
    const auto info = module->GetSupportInfo();
    if (!info) {
        LogMissingEntry();
        return nullptr;
    }
    adapters = static_cast<int>(*info & 0xFF);
    return module;
}

int32_t InquirySMIDisk(const ModuleHandle& module, uint8_t adapter, uint8_t target, uint32_t lun,
                       std::span<uint8_t> buffer) {
    constexpr size_t kAnswerLength = 36;
    constexpr size_t kCopyFrom = 5;
    if (!module || buffer.size() < kAspiInquiryCopyLength) {
        return 0;
    }
    if (module->ProcAddress("SendASPI32Command") == 0) {
        LogMissingEntry();
        return 0;
    }
    std::array<uint8_t, kAnswerLength> answer{};
    platform::AspiRequest srb;
    srb.adapter = adapter;
    srb.flags = platform::kAspiFlagsDataIn;
    srb.target = target;
    srb.lun = static_cast<uint8_t>(lun);
    srb.data = answer;
    srb.senseLength = kAspiSenseLength;
    srb.cdbLength = 6;
    srb.cdb = {0x12, 0x00, 0x00, 0x00, static_cast<uint8_t>(kAnswerLength), 0x00};
    srb.timeoutMs = kAspiWaitMs;
    DebugLogf("adapter_id %d %x %x\n", adapter, static_cast<unsigned>(module->Handle()),
              static_cast<unsigned>(module->ProcAddress("SendASPI32Command")));
    const auto outcome = ToOutcome(Submit(*module, srb), srb, true);
    if (!platform::CommandSucceeded(outcome) || outcome.bytesTransferred < kAnswerLength) {
        return 0;
    }
    std::copy_n(answer.begin() + kCopyFrom, kAspiInquiryCopyLength, buffer.begin());
    return 1;
}

bool IsSMIAdapter(const ModuleHandle& module, uint8_t adapter, bool setChipType) {
    std::array<uint8_t, kInquiryBufferLength> v{};
    InquirySMIDisk(module, adapter, 0, 0, v);
    // The answer as text, for the log: its printable characters up to the first zero.
    std::string text;
    for (size_t i = 0; i < kAspiInquiryCopyLength && v[i] != 0; ++i) {
        text.push_back(std::isprint(v[i]) ? static_cast<char>(v[i]) : '.');
    }
    DebugLogf("%s\n", text.c_str());
    return PassesSMITest(v, setChipType);
}

std::unique_ptr<platform::Volume> MakeAspiChannel(ModuleHandle module, uint8_t adapter,
                                                  uint8_t target, uint32_t lun, bool locked) {
    if (!module) {
        return nullptr;
    }
    return std::make_unique<AspiChannel>(std::move(module), adapter, target, lun, locked);
}

}  // namespace quorvan::device
