// SPDX-License-Identifier: GPL-3.0-or-later
#include "security/PasswordCommands.h"

#include <algorithm>

#include "device/AdminCheck.h"
#include "device/ControllerBlocks.h"
#include "device/Library.h"
#include "device/Transport.h"
#include "device/VolumeLock.h"
#include "partition/LayoutFields.h"
#include "partition/Modes.h"
#include "partition/PartitionInfo.h"
#include "platform/System.h"
#include "security/HubRequests.h"
#include "security/PasswordDigest.h"
#include "security/PasswordRecord.h"
#include "security/SecureWipe.h"

namespace quorvan::security {
namespace {

using device::Cdb;
using device::DiskInfo;

namespace layout = partition::fields::second;

// The CID image is read into 2048 bytes whatever the generation returns (512, 2048 or 1024); for
// ChipType 9 and above it holds a copy of the WPRO block's fields.
constexpr size_t kCidImageSize = 2048;
// The switch command's data and the login-state buffers.
constexpr size_t kBlockBufferSize = 2048;
constexpr size_t kSectorSize = 512;

// ---------------------------------------------------------------------------------------------
// Block access in the password form of the controller-block operations.

int32_t ReadCid(DiskInfo& dinfo, std::span<uint8_t> buffer) {
    return device::DoReadCID(dinfo, buffer, device::BlockForm::Password);
}
int32_t WriteCid(DiskInfo& dinfo, std::span<uint8_t> buffer) {
    return device::DoWriteCID(dinfo, buffer, device::BlockForm::Password);
}
int32_t ReadWpro(DiskInfo& dinfo, std::span<uint8_t> buffer) {
    return device::DoReadWPRO(dinfo, buffer, device::BlockForm::Password);
}
int32_t WriteWpro(DiskInfo& dinfo, std::span<uint8_t> buffer) {
    return device::DoWriteWPRO(dinfo, buffer, device::BlockForm::Password);
}
int32_t ReadPar(DiskInfo& dinfo, std::span<uint8_t> buffer) {
    return device::DoReadPAR(dinfo, buffer, device::BlockForm::Password);
}

// The block that holds the record, as the set, change and hint operations read it: for ChipType
// 16 to 28 the CID block's bytes 512..1023 (`cid` keeps the whole image for the write-back),
// otherwise the WPRO block.
bool ReadRecordBlock(DiskInfo& dinfo, Secret<kCidImageSize>& cid, Secret<2 * kWproSize>& wpro) {
    if (device::IsGroup16To28(dinfo.nChipType)) {
        if (ReadCid(dinfo, cid.Span()) == 0) {
            return false;
        }
        const auto fields = layout::WproFieldsInCid(cid.Span());
        std::copy(fields.begin(), fields.end(), wpro.data());
        return true;
    }
    return ReadWpro(dinfo, std::span(wpro.data(), kWproSize)) != 0;
}

std::span<uint8_t, kWproSize> FirstSector(Secret<2 * kWproSize>& wpro) {
    return std::span<uint8_t, kWproSize>(wpro.data(), kWproSize);
}

// Fills in the record and writes it back, after the block was read (and, for a change, checked).
int32_t StoreRecord(DiskInfo& dinfo, Secret<kCidImageSize>& cid, Secret<2 * kWproSize>& wpro,
                    const PasswordDigest& digest, std::string_view hint) {
    FillPasswordRecord(FirstSector(wpro), digest, hint);
    if (!device::IsGroup16To28(dinfo.nChipType)) {
        return WriteWpro(dinfo, std::span(wpro.data(), kWproSize));
    }
    // ChipType 16 to 28: the CID block carries the WPRO fields too, and the hint, the partition
    // status and the hub's login are read from it; the login on this path checks the WPRO block.
    // The CID block goes first, so that the WPRO block (and with it this path's login) keeps the
    // old password until the new record is in both. When the CID block cannot be written, the WPRO
    // block is left alone as well; when the WPRO block cannot be written, the CID block gets its
    // old image back. Only a stop between the two writes (a kill, a pulled key) or a failed
    // restore leaves the blocks disagreeing, which ChangePasswordRecord accepts to finish.
    Secret<kCidImageSize> oldCid;
    std::copy_n(cid.data(), kCidImageSize, oldCid.data());
    layout::PutWproIntoCid(wpro.Span(), cid.Span());
    if (WriteCid(dinfo, cid.Span()) == 0) {
        return 0;
    }
    layout::MirrorLunConfig(cid.Span(), wpro.Span());
    // The controller keeps the WPRO block twice: the same 512 bytes go into both sectors.
    layout::RepeatFirstSector(wpro.Span());
    if (WriteWpro(dinfo, wpro.Span()) != 0) {
        return 1;
    }
    if (WriteCid(dinfo, oldCid.Span()) == 0) {
        device::DebugLog("StoreRecord: the CID block could not be restored");
    }
    return 0;
}

// The record bytes of the CID block's WPRO fields and of the WPRO block differ (ChipType 16 to
// 28): a change stopped between its two writes.
bool RecordsDiffer(const Secret<kCidImageSize>& cid, const Secret<2 * kWproSize>& wpro) {
    const PasswordRecordFields inCid =
        DecodePasswordRecord(layout::WproFieldsInCid(cid.Span()).first<kWproSize>());
    const PasswordRecordFields inWpro =
        DecodePasswordRecord(std::span<const uint8_t, kWproSize>(wpro.data(), kWproSize));
    // The record itself; the mode byte lies outside it.
    return inCid.setFlag != inWpro.setFlag || inCid.length != inWpro.length ||
           inCid.stored != inWpro.stored || inCid.hint != inWpro.hint;
}

// Whether `oldDigest` may change the record read by ReadRecordBlock. On ChipType 16 to 28 a change
// stopped between its two writes leaves the new record in the CID block and the old one in the
// WPRO block: either password then finishes it, as both were known to whoever started it.
bool OldPasswordAccepted(DiskInfo& dinfo, const Secret<kCidImageSize>& cid,
                         Secret<2 * kWproSize>& wpro, const PasswordDigest& oldDigest) {
    if (RecordAccepts(FirstSector(wpro), oldDigest)) {
        return true;
    }
    if (!device::IsGroup16To28(dinfo.nChipType)) {
        return false;
    }
    Secret<2 * kWproSize> block;
    if (ReadWpro(dinfo, std::span(block.data(), kWproSize)) == 0) {
        return false;
    }
    return RecordsDiffer(cid, block) &&
           RecordAccepts(std::span<const uint8_t, kWproSize>(block.data(), kWproSize), oldDigest);
}

int32_t WriteRecord(DiskInfo& dinfo, const PasswordDigest* oldDigest, const PasswordDigest& digest,
                    std::string_view hint) {
    Secret<kCidImageSize> cid;
    Secret<2 * kWproSize> wpro;
    if (!ReadRecordBlock(dinfo, cid, wpro)) {
        return 0;
    }
    if (oldDigest != nullptr && !OldPasswordAccepted(dinfo, cid, wpro, *oldDigest)) {
        return 0;
    }
    return StoreRecord(dinfo, cid, wpro, digest, hint);
}

// False when the system refused: a unit of the key is mounted.
bool Dismount(DiskInfo& dinfo) {
    return dinfo.hDisk && dinfo.hDisk->DismountVolume();
}

// The value that the non-administrator path takes for a logout: its first 12 bytes are 0xFF.
bool IsLogoutRequest(const PasswordDigest& value) {
    return std::all_of(value.begin(), value.begin() + 12, [](uint8_t b) { return b == 0xFF; });
}

// Byte 15 bit 6 of the 16-to-28 state answer: the security area is shown.
// Where each generation's answer tells the login state: a bit of byte 15 of the login query's
// page (16 to 28), byte 0 of the state query's answer (9 to 15), byte 510 of the PAR block (the
// first generation).
constexpr size_t kLoginStateByte16To28 = 15;
constexpr uint8_t kLoginStateBit = 0x40;
constexpr size_t kLoginStateByte9To15 = 0;
constexpr size_t kParLoginStateByte = 510;

uint8_t LoginQueryPage(int chipType) {
    if (chipType >= 24 && chipType <= 27) {
        return 0xD7;
    }
    if (chipType >= 20 && chipType <= 23) {
        return 0xF6;
    }
    return 0xFC;  // 16 to 19 and 28
}

// The login state as the key reports it; nullopt when its query failed (a zero-filled answer
// would read as closed, and a logout whose read-back failed as done).
std::optional<int32_t> ReadLoginState(DiskInfo& dinfo) {
    const int chipType = dinfo.nChipType;
    Secret<kBlockBufferSize> answer;
    if (device::IsGroup16To28(chipType)) {
        Cdb cdb = device::MakeCdb(0xF0, 0x04, 1);
        cdb[2] = LoginQueryPage(chipType);
        if (device::SCSICommandProcess(&dinfo, device::kDataIn, cdb,
                                       std::span(answer.data(), kSectorSize)) == 0) {
            return std::nullopt;
        }
        return (answer[kLoginStateByte16To28] & kLoginStateBit) != 0 ? 1 : 0;
    }
    if (device::IsGroup9To15(chipType)) {
        // The answer's first byte alone tells the state. Requiring the set flag as well would
        // report an area that a key without a password opened as closed: a login would read as
        // failed and a logout as done while the area stays open.
        if (device::SCSICommandProcess(&dinfo, device::kDataIn, device::MakeCdb(0xF0, 0x40, 1),
                                       std::span(answer.data(), kSectorSize)) == 0) {
            return std::nullopt;
        }
        return answer[kLoginStateByte9To15] != 0 ? 1 : 0;
    }
    // First generation: the PAR block's state byte, as the key reports it.
    if (ReadPar(dinfo, std::span(answer.data(), kSectorSize)) == 0) {
        return std::nullopt;
    }
    return answer[kParLoginStateByte];
}

}  // namespace

int32_t WritePasswordRecord(DiskInfo& dinfo, const PasswordDigest& digest, std::string_view hint) {
    return WriteRecord(dinfo, nullptr, digest, hint);
}

int32_t ChangePasswordRecord(DiskInfo& dinfo, const PasswordDigest& oldDigest,
                             const PasswordDigest& newDigest, std::string_view hint) {
    return WriteRecord(dinfo, &oldDigest, newDigest, hint);
}

bool VerifyPassword(DiskInfo& dinfo, const PasswordDigest& value) {
    Secret<kBlockBufferSize> wpro;
    if (ReadWpro(dinfo, std::span(wpro.data(), kWproSize)) == 0) {
        return false;
    }
    return RecordAccepts(std::span<const uint8_t, kWproSize>(wpro.data(), kWproSize), value);
}

int32_t SwitchSecurityArea(DiskInfo& dinfo, bool open) {
    const int chipType = dinfo.nChipType;
    // What a switch that failed, or whose outcome cannot be read, leaves as far as the host can
    // tell: a login did not open the area, a logout did not close it. Reporting a failed logout
    // as closed would tell the user the area is shut while it stays open.
    const int32_t unchanged = open ? 0 : 1;
    Secret<kBlockBufferSize> block;
    if (ReadWpro(dinfo, std::span(block.data(), kWproSize)) == 0) {
        return unchanged;
    }
    Secret<kBlockBufferSize> data;
    Cdb cdb{};
    int direction = device::kDataOut;
    std::span<uint8_t> payload;
    if (device::IsGroup16To28(chipType)) {
        if (open) {
            // 1024 bytes: the record first, everything else 0.
            cdb = device::MakeCdb(0xF1, 0x11, 2);
            std::copy_n(block.data() + kRecordOffset, kRecordSize, data.data());
            payload = std::span(data.data(), 2 * kSectorSize);
        } else {
            cdb = device::MakeCdb(0xF1, chipType >= 24 && chipType <= 27 ? 0xF4 : 0xF0);
        }
    } else if (device::IsGroup9To15(chipType) && !open) {
        cdb = device::MakeCdb(0xF0, 0x2B);
        direction = device::kDataIn;
    } else {
        // 9 to 15 open, and the first generation both ways: the WPRO block with the record in its
        // first 32 bytes. The first generation closes with byte 1 set to 1 and byte 2 inverted.
        cdb = device::MakeCdb(0xF1, 0x11, 1);
        std::copy_n(block.data(), kSectorSize, data.data());
        std::copy_n(block.data() + kRecordOffset, kRecordSize, data.data());
        if (!open) {
            data[1] = 1;
            data[2] = static_cast<uint8_t>(~data[2]);
        }
        payload = std::span(data.data(), kSectorSize);
    }
    if (device::SCSICommandProcess(&dinfo, direction, cdb, payload) == 0) {
        return unchanged;
    }
    platform::CurrentSystem().GetClock().Sleep(kSwitchSettleMs);
    // The block is read once more after the switch, as the key's own tools do; the state itself
    // comes from the group's query.
    SecureWipe(block.Array());
    ReadWpro(dinfo, std::span(block.data(), kWproSize));
    return ReadLoginState(dinfo).value_or(unchanged);
}

std::optional<bool> SecurityAreaOpen(char letter) {
    device::ScopedSMIDisk disk(letter);
    if (!disk.IsOpen()) {
        return std::nullopt;
    }
    const std::optional<int32_t> state = ReadLoginState(disk.Info());
    if (!state) {
        return std::nullopt;
    }
    return *state != 0;
}

std::optional<bool> PasswordRecordsAgree(char letter) {
    device::ScopedSMIDisk disk(letter);
    if (!disk.IsOpen()) {
        return std::nullopt;
    }
    if (!device::IsGroup16To28(disk.Info().nChipType)) {
        return true;  // one block holds the record
    }
    Secret<kCidImageSize> cid;
    Secret<2 * kWproSize> wpro;
    if (ReadCid(disk.Info(), cid.Span()) == 0 ||
        ReadWpro(disk.Info(), std::span(wpro.data(), kWproSize)) == 0) {
        return std::nullopt;
    }
    return !RecordsDiffer(cid, wpro);
}

std::optional<bool> PasswordMatches(char letter, const PasswordDigest& digest) {
    if (device::IsNonAdminUser() != 0) {
        PasswordTag tag = MakePasswordTag(digest);
        const auto matches = HID_PasswordMatches(letter, tag);
        SecureWipe(tag);
        return matches;
    }
    device::ScopedSMIDisk disk(letter);
    if (!disk.IsOpen() || disk.LockResult() == 0) {
        return std::nullopt;
    }
    Secret<kBlockBufferSize> wpro;
    if (ReadWpro(disk.Info(), std::span(wpro.data(), kWproSize)) == 0) {
        return std::nullopt;
    }
    return RecordAccepts(std::span<const uint8_t, kWproSize>(wpro.data(), kWproSize), digest);
}

void RefreshExplorer(char letter) {
    auto& system = platform::CurrentSystem();
    system.GetClock().Sleep(kExplorerRefreshDelayMs);
    system.GetShell().NotifyMediaChanged(letter);
    system.GetShell().RefreshExplorer();
}

}  // namespace quorvan::security

namespace quorvan {

using security::kWproSize;

int32_t SetSecurityPassword(const PasswordDigest& digest, std::string_view hint, char letter) {
    uint32_t total = 0, publicArea = 0, securityArea = 0, cdrom = 0, hidden = 0;
    uint8_t writeProtect = 0;
    const int32_t mode = GetPartitionInfo(&total, &publicArea, &securityArea, &cdrom, &hidden,
                                          &writeProtect, letter);
    if (!ModeHasSecurity(mode)) {
        // A failed query reads as mode 0 with a total of 0. Then nothing is known about the key:
        // report the failure instead of a success that leaves the interim password in place.
        return total == 0 ? 0 : 1;
    }
    device::ScopedSMIDisk disk(letter);
    if (!disk.IsOpen() || device::LockForChange(disk.Info()) == 0) {
        return 0;
    }
    return security::WritePasswordRecord(disk.Info(), digest, hint);
}

int32_t ChangeSecurityPassword(const PasswordDigest& oldDigest, const PasswordDigest& newDigest,
                               std::string_view newHint, char letter) {
    // The record's set flag is one of the layout flags the partition mode is read from: writing a
    // record on a key whose mode has no security area turned mode 0 into mode 1 (and 2 or 5 into
    // another mode). Such a key has no password to change.
    uint32_t total = 0, publicArea = 0, securityArea = 0, cdrom = 0, hidden = 0;
    uint8_t writeProtect = 0;
    const int32_t mode = GetPartitionInfo(&total, &publicArea, &securityArea, &cdrom, &hidden,
                                          &writeProtect, letter);
    if (!ModeHasSecurity(mode)) {
        device::DebugLogf("ChangeSecurityPassword: mode %d has no security area\r\n", mode);
        return 0;
    }
    device::ScopedSMIDisk disk(letter);
    if (!disk.IsOpen() || device::LockForChange(disk.Info()) == 0) {
        return 0;
    }
    return security::ChangePasswordRecord(disk.Info(), oldDigest, newDigest, newHint);
}

int32_t SecurityAreaLogin(const PasswordDigest& digestOrLogout, char letter) {
    if (device::IsNonAdminUser() != 0) {
        // Through the USB hub: no volume is opened, dismounted or refreshed.
        if (security::IsLogoutRequest(digestOrLogout)) {
            device::DebugLog("HID_Logout request");
            if (security::HID_Logout(letter) == 1) {
                return 0;
            }
            device::DebugLog("HID_Logout fail");
            return 1;
        }
        device::DebugLog("HID_Login request");
        security::PasswordTag tag = security::MakePasswordTag(digestOrLogout);
        const int32_t state = security::HID_Login(letter, tag);
        security::SecureWipe(tag);
        return state;
    }
    int32_t state = 0;
    {
        device::ScopedSMIDisk disk(letter);
        // A key that could not be opened was switched neither way: a logout reads as still open.
        if (!disk.IsOpen()) {
            return security::IsLogoutRequest(digestOrLogout) ? 1 : 0;
        }
        // A unit of the key that is mounted or held by another program must not change under
        // it: nothing is switched, and the outcome reads as not done (a logout as still open).
        if (device::LockForChange(disk.Info()) == 0 || !security::Dismount(disk.Info())) {
            return security::IsLogoutRequest(digestOrLogout) ? 1 : 0;
        }
        const bool accepted = security::VerifyPassword(disk.Info(), digestOrLogout);
        state = security::SwitchSecurityArea(disk.Info(), accepted);
        // A refused password closes the area; where that close failed, the call still did not
        // log in (only a logout reports the area left open).
        if (!accepted && !security::IsLogoutRequest(digestOrLogout)) {
            state = 0;
        }
        security::Dismount(disk.Info());
    }
    security::RefreshExplorer(letter);
    return state;
}

int32_t GetPasswordHint(std::span<char> hint, char letter) {
    // The caller's buffer is cleared on every way out, so that a failure never leaves an earlier
    // text in it.
    std::fill(hint.begin(), hint.end(), '\0');
    if (device::IsNonAdminUser() != 0) {
        return security::HID_GetHints(letter, hint);
    }
    device::ScopedSMIDisk disk(letter);
    if (!disk.IsOpen()) {
        return 0;
    }
    security::Secret<security::kCidImageSize> cid;
    security::Secret<2 * kWproSize> wpro;
    if (!security::ReadRecordBlock(disk.Info(), cid, wpro)) {
        return 0;
    }
    if (!security::IsPasswordSet(security::FirstSector(wpro))) {
        return 0;
    }
    const size_t count = std::min(hint.size(), security::kHintSize);
    std::copy_n(wpro.data() + security::kHintOffset, count,
                reinterpret_cast<uint8_t*>(hint.data()));
    return 1;
}

}  // namespace quorvan
