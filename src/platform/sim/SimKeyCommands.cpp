// SPDX-License-Identifier: GPL-3.0-or-later
// The emulated controller's command set: the dispatch tables of the three groups, the gate every
// command block passes, and one handler per command. The choices this model makes where the
// controller's tables leave its behaviour open are listed at the top of SimKey.cpp.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/sim/SimBytes.h"
#include "platform/sim/SimKey.h"
#include "platform/sim/SimOpcodes.h"

namespace quorvan::sim::detail {

using platform::DataDirection;
using platform::PassThroughOutcome;
using platform::PassThroughRequest;
using namespace opcode;

namespace {

// CDB byte mask helpers for the dispatch tables.
constexpr uint16_t B(int i) {
    // Bit i of an entry's usedMask; for example B(2) | B(7) = 0x0084 lets CDB bytes 2 and 7 carry
    // non-zero values.
    return static_cast<uint16_t>(1u << i);
}
// All sixteen bits set: Execute skips the stray-byte loop, so these handlers judge every parameter
// byte themselves.
constexpr uint16_t kAnyBytes = 0xFFFF;

// The 8051 long jump to 0xD017 that starts every apply-step code image.
constexpr uint8_t kCodeImageStart[3] = {0x02, 0xD0, 0x17};

}  // namespace

// One command in flight. The request and its CDB are held by reference, so an Exchange must not
// outlive the request that Execute received; handlers write only into outcome, which Execute
// returns.
struct Key::Exchange {
    const PassThroughRequest& request;
    size_t slot;
    const std::array<uint8_t, 16>& cdb;
    PassThroughOutcome outcome;
};

// ---------------------------------------------------------------------------------------------
// Dispatch

// The standard commands and the hidden-area transfers, the same for every group.
const Key::Entry Key::kCommonTable[] = {
    {kInquiry, kAnyBytes, &Key::Inquiry},
    {kTestUnitReady, kAnyBytes, &Key::TestUnitReady},
    {kReadCapacity, kAnyBytes, &Key::ReadCapacity},
    {kRead10, kAnyBytes, &Key::Read10},
    {kWrite10, kAnyBytes, &Key::Write10},
    {kHiddenRead, B(2) | B(3) | B(4) | B(5) | B(7) | B(8), &Key::HiddenRead},
    {kHiddenWrite, B(2) | B(3) | B(4) | B(5) | B(7) | B(8), &Key::HiddenWrite},
};

// The vendor commands of each group, one per line.
// clang-format off
const Key::Entry Key::kFirstTable[] = {
    {first::kReadPar, 0, &Key::ReadParFirst},
    {first::kReadCid, B(2), &Key::ReadCidFirst},
    {first::kReadWpro, 0, &Key::ReadWproFirst},
    {first::kReadFlash, 0, &Key::ReadFlash},
    {first::kReadSfr, 0, &Key::ReadSfr},
    {first::kReadRam, B(7), &Key::ReadRamFirst},
    {first::kCloseArea, 0, &Key::CloseArea},
    {first::kApply, 0, &Key::ApplyPlain},
    {first::kWriteCid, B(8), &Key::WriteCidFirst},
    {first::kWriteWpro, 0, &Key::WriteWproFirst},
    {first::kSwitch, 0, &Key::SwitchFirst},
};

// The PAR read reuses the first generation's handler. The Flash read here has its own handler,
// which also requires byte 12.
const Key::Entry Key::kMiddleTable[] = {
    {middle::kReadPar, 0, &Key::ReadParFirst},
    {middle::kReadCid, 0, &Key::ReadCidMiddle},
    {middle::kReadFlash, B(12), &Key::ReadFlashMiddle},
    {middle::kReadSfr, 0, &Key::ReadSfr},
    {middle::kReadRam, B(2) | B(4) | B(7), &Key::ReadRamMiddle},
    {middle::kCloseArea, 0, &Key::CloseArea},
    {middle::kApply, 0, &Key::ApplyPlain},
    {middle::kLoginQuery, 0, &Key::LoginQueryMiddle},
    {middle::kWriteCid, 0, &Key::WriteCidMiddle},
    {middle::kSwitch, 0, &Key::SwitchMiddle},
};

// Both close entries go to CloseLate, which accepts only the one that matches the model's
// family3260 trait; the other answers INVALID COMMAND OPERATION CODE.
const Key::Entry Key::kLateTable[] = {
    {late::kReadCid, B(2) | B(3) | B(5) | B(7) | B(9), &Key::ReadCidLate},
    {late::kReadSfr, 0, &Key::ReadSfr},
    {late::kReadRam, B(2), &Key::ReadRamLate},
    {late::kReadFlash, 0, &Key::ReadFlash},
    {late::kReadWpro, 0, &Key::ReadWproLate},
    {late::kReadParOrRam, B(7), &Key::ReadParOrRamLate},
    {late::kApply, 0, &Key::ApplyPlain},
    {late::kApplyImage, B(2) | B(3), &Key::ApplyImage},
    {late::kWriteWpro, 0, &Key::WriteWproLate},
    {late::kOpen, 0, &Key::OpenLate},
    {late::kWriteCid, B(2) | B(7) | B(8), &Key::WriteCidLate},
    {late::kClose, 0, &Key::CloseLate},
    {late::kClose3260, 0, &Key::CloseLate},
};
// clang-format on

std::span<const Key::Entry> Key::Table() const {
    switch (m_traits.group) {
        case Group::First:
            return kFirstTable;
        case Group::Middle:
            return kMiddleTable;
        default:
            return kLateTable;
    }
}

PassThroughOutcome Key::Execute(size_t slot, const PassThroughRequest& request,
                                DeferredTransfer* deferred) {
    // Set on every call, so a target left from an earlier command cannot receive this command's
    // transfer.
    m_deferred = deferred;
    // systemOk is set before any check, so each early return below still goes out with it true.
    Exchange x{request, slot, request.cdb, {}};
    x.outcome.systemOk = true;
    const uint8_t op = request.cdb[0];
    // Gate: a CDB shorter than its command, an unknown command, stray parameter bytes.
    const bool vendor =
        op == kVendorRead || op == kVendorWrite || op == kHiddenRead || op == kHiddenWrite;
    // Vendor opcodes and D3/D4 need a full 16-byte CDB, INQUIRY and TEST UNIT READY need 6, and
    // all others need 10. For example, a 12-byte READ(10) passes, but a 12-byte vendor block fails
    // with INVALID FIELD. This runs before the unit attention check, so a short CDB does not
    // consume a pending attention.
    const uint8_t needed = vendor ? 16 : (op == kInquiry || op == kTestUnitReady ? 6 : 10);
    if (request.cdbLength < needed || request.cdbLength > 16) {
        Fail(x, kSenseInvalidField);
        return x.outcome;
    }
    // First match wins. An entry with sub -1 matches on the opcode alone; a vendor entry also
    // needs byte 1 to equal its sub-opcode.
    const auto find = [&](std::span<const Entry> table) -> const Entry* {
        for (const Entry& e : table) {
            if (e.opcode == op && (e.sub < 0 || e.sub == request.cdb[1])) {
                return &e;
            }
        }
        return nullptr;
    };
    // A pending unit attention ends any command but INQUIRY, once.
    if (op != kInquiry && x.slot < m_state.unitAttention.size() && m_state.unitAttention[x.slot]) {
        m_state.unitAttention[x.slot] = false;
        m_changes |= kChangedState;
        Fail(x, kSenseMediumChanged);
        return x.outcome;
    }
    // The common table is searched first, so a group table can never shadow INQUIRY, READ(10),
    // WRITE(10), D3 or D4.
    const Entry* entry = find(kCommonTable);
    if (m_config.inquiry == InquiryForm::Generic) {
        // An ordinary stick knows the standard commands only: the controller's vendor commands
        // (the hidden area's D3 and D4 among them) are unknown to it.
        if (entry != nullptr && entry->opcode >= kFirstVendorOpcode) {
            entry = nullptr;
        }
    } else if (entry == nullptr) {
        entry = find(Table());
    }
    if (entry == nullptr) {
        Fail(x, kSenseInvalidOpcode);
        return x.outcome;
    }
    // Bytes 0 and 1 are the opcode and sub-opcode, and byte 11 is the sector count each handler
    // checks through ExpectSectors, so the loop skips them. For example, ReadCidFirst allows only
    // byte 2, so a CDB with byte 7 = 1 fails here before its handler runs.
    if (entry->usedMask != kAnyBytes) {
        for (int i = 2; i < 16; ++i) {
            if (i != 11 && request.cdb[i] != 0 && (entry->usedMask & B(i)) == 0) {
                Fail(x, kSenseInvalidField);
                return x.outcome;
            }
        }
    }
    (this->*(entry->handler))(x);
    return x.outcome;
}

void Key::Fail(Exchange& x, Sense sense) {
    SetCheckCondition(x.outcome, sense);
}

// A zero byte count accepts any direction as long as the data span is empty. Otherwise both the
// direction and the exact length must match; a three-page RAM read, for example, needs an In span
// of exactly 1536 bytes.
bool Key::ExpectData(Exchange& x, DataDirection direction, size_t bytes) {
    const auto& r = x.request;
    const bool ok =
        bytes == 0 ? r.data.empty() : (r.direction == direction && r.data.size() == bytes);
    if (!ok) {
        Fail(x, kSenseInvalidField);
    }
    return ok;
}

// Byte 11 must equal the sector count the command moves before the span is checked against count ×
// 512.
bool Key::ExpectSectors(Exchange& x, DataDirection direction, uint8_t sectors) {
    if (x.cdb[11] != sectors) {
        Fail(x, kSenseInvalidField);
        return false;
    }
    return ExpectData(x, direction, size_t{sectors} * kSector);
}

// Copies only as much of the answer as the host's span holds; bytesTransferred records the count
// actually copied.
void Key::Answer(Exchange& x, std::span<const uint8_t> bytes) {
    const size_t n = std::min(bytes.size(), x.request.data.size());
    std::copy_n(bytes.begin(), n, x.request.data.begin());
    x.outcome.bytesTransferred = static_cast<uint32_t>(n);
}

// Pages come through RamPage, not straight from ram, so the login page reflects the current login
// state. first + i is a uint8_t and wraps: first 0xFF with 3 pages gives pages 0xFF, 0x00, 0x01.
void Key::AnswerRamPages(Exchange& x, uint8_t first, uint8_t count) {
    std::vector<uint8_t> answer;
    answer.reserve(size_t{count} * kSector);
    for (uint8_t i = 0; i < count; ++i) {
        const auto page = RamPage(static_cast<uint8_t>(first + i));
        answer.insert(answer.end(), page.begin(), page.end());
    }
    Answer(x, answer);
}

// ---------------------------------------------------------------------------------------------
// Standard commands

void Key::Inquiry(Exchange& x) {
    // EVPD (byte 1 bit 0) and a non-zero page code are refused, so only the standard 36-byte page
    // is ever answered.
    if ((x.cdb[1] & 0x01) != 0 || x.cdb[2] != 0 || x.request.direction != DataDirection::In ||
        x.request.data.empty()) {
        Fail(x, kSenseInvalidField);
        return;
    }
    std::array<uint8_t, 36> a{};
    a[0] = UnitBlockSize(x.slot) == kCdBlock ? 0x05 : 0x00;  // CD-ROM or direct-access device
    a[1] = 0x80;                                             // removable medium
    // Version and response data format, both 2.
    a[2] = 0x02;
    a[3] = 0x02;
    a[4] = 31;  // additional length: bytes 5..35
    // Pads text with spaces to width and cuts anything longer; "Flash Disk" fills bytes 16..25,
    // and bytes 26..31 become spaces.
    auto put = [&a](size_t at, std::string_view text, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            a[at + i] = static_cast<uint8_t>(i < text.size() ? text[i] : ' ');
        }
    };
    switch (m_config.inquiry) {
        case InquiryForm::Smi:
            // The SMI forms also put the name into bytes 5..7, which the MemoryBar and Generic
            // forms leave at zero.
            std::memcpy(a.data() + 5, "SMI", 3);
            put(8, "SMI", 8);
            put(16, m_config.product, 16);
            break;
        case InquiryForm::SmiLower:
            std::memcpy(a.data() + 5, "smi", 3);
            put(8, "smi", 8);
            put(16, m_config.product, 16);
            break;
        case InquiryForm::MemoryBar:
            put(8, "", 8);
            put(16, "USB MEMORY BAR", 16);
            break;
        case InquiryForm::Generic:
            put(8, "Generic", 8);
            put(16, "Flash Disk", 16);
            break;
    }
    // Bytes 32..35 hold the revision text, which is the same for every form.
    put(32, "1100", 4);
    // The allocation length in byte 4 caps the answer along with the span and the 36-byte page.
    // Allocation 5 returns bytes 0..4; allocation 0 succeeds with nothing transferred.
    const size_t allocation = x.cdb[4];
    const size_t n = std::min({allocation, a.size(), x.request.data.size()});
    std::copy_n(a.begin(), n, x.request.data.begin());
    x.outcome.bytesTransferred = static_cast<uint32_t>(n);
}

// A closed security unit (no extent) and a zero-sized unit both report MEDIUM NOT PRESENT;
// otherwise the command succeeds without data.
void Key::TestUnitReady(Exchange& x) {
    if (!ExpectData(x, DataDirection::None, 0)) {
        return;
    }
    const auto extent = UnitExtent(x.slot);
    if (!extent || extent->sectors == 0) {
        Fail(x, kSenseNoMedium);
    }
}

void Key::ReadCapacity(Exchange& x) {
    if (!ExpectData(x, DataDirection::In, 8)) {
        return;
    }
    const auto extent = UnitExtent(x.slot);
    const uint32_t blockSize = UnitBlockSize(x.slot);
    // Counted in the unit's own block size. A CD-ROM unit of 4096 sectors gives 4096×512/2048 =
    // 1024 blocks, so the answer's last LBA is 1023.
    const uint64_t blocks = extent ? extent->sectors * kSector / blockSize : 0;
    if (blocks == 0) {
        Fail(x, kSenseNoMedium);
        return;
    }
    std::array<uint8_t, 8> a{};
    // Clamped to the largest address that READ CAPACITY(10) can carry.
    PutBe32(a.data(), static_cast<uint32_t>(std::min<uint64_t>(blocks - 1, 0xFFFFFFFFu)));
    PutBe32(a.data() + 4, blockSize);
    Answer(x, a);
}

// The LBA sits in bytes 2..5 and the count in bytes 7..8, both in the unit's block size. Checks
// run in order: data length, then whether the unit shows anything, then range. So a closed
// security unit answers ACCESS NOT AUTHORIZED only to an otherwise well-formed request.
bool Key::UnitTransfer(Exchange& x, bool write) {
    const uint32_t lba = Be32(x.cdb.data() + 2);
    const uint32_t count = Be16(x.cdb.data() + 7);
    const uint32_t blockSize = UnitBlockSize(x.slot);
    if (!ExpectData(x, write ? DataDirection::Out : DataDirection::In, size_t{count} * blockSize)) {
        return false;
    }
    const auto extent = UnitExtent(x.slot);
    if (!extent) {
        Fail(x, kSenseAccessDenied);
        return false;
    }
    const uint64_t blocks = extent->sectors * kSector / blockSize;
    // Added in 64 bits, so a large LBA plus a count cannot wrap past the check.
    if (uint64_t{lba} + count > blocks) {
        Fail(x, kSenseLbaOutOfRange);
        return false;
    }
    // For example, a unit starting at flash sector 8192, read at LBA 3 with 512-byte blocks, gives
    // 8192×512 + 3×512 = 4195840.
    const uint64_t offset = extent->start * kSector + uint64_t{lba} * blockSize;
    if (!Transfer(x, offset)) {
        return false;
    }
    // Set even when Transfer only deferred the data; RunDeferredTransfer sets it back to 0 if the
    // later move fails.
    x.outcome.bytesTransferred = static_cast<uint32_t>(x.request.data.size());
    return true;
}

void Key::Read10(Exchange& x) {
    UnitTransfer(x, false);
}
void Key::Write10(Exchange& x) {
    UnitTransfer(x, true);
}

// Start and count are relative to the hidden area. Unlike UnitTransfer, a zero count is refused
// here. bytesTransferred is set before any data moves.
std::optional<uint64_t> Key::HiddenTransferOffset(Exchange& x, DataDirection direction) {
    const uint32_t start = Be32(x.cdb.data() + 2);
    const uint32_t count = Be16(x.cdb.data() + 7);
    // One command moves 1 to 128 sectors: the controller's 64 KiB transfer buffer.
    if (count == 0 || count > 128) {
        Fail(x, kSenseInvalidField);
        return std::nullopt;
    }
    if (!ExpectData(x, direction, size_t{count} * kSector)) {
        return std::nullopt;
    }
    const Extent hidden = HiddenExtent();
    if (uint64_t{start} + count > hidden.sectors) {
        Fail(x, kSenseLbaOutOfRange);
        return std::nullopt;
    }
    x.outcome.bytesTransferred = static_cast<uint32_t>(x.request.data.size());
    // A hidden area at sector 100000 with start 10 gives (100000+10)×512 = 51205120.
    return (hidden.start + start) * kSector;
}

// Moves data through the request's span, so it must be handed the same request Execute checked.
// The shared flash pointer keeps the store alive even after the key is gone. A failed read maps to
// UNRECOVERED READ ERROR and a failed write to WRITE ERROR, as in Transfer.
void RunDeferredTransfer(const DeferredTransfer& transfer, const PassThroughRequest& request,
                         PassThroughOutcome& outcome) {
    const bool ok = transfer.write ? transfer.flash->Write(transfer.offset, request.data)
                                   : transfer.flash->Read(transfer.offset, request.data);
    if (!ok) {
        outcome.bytesTransferred = 0;
        SetCheckCondition(outcome, transfer.write ? kSenseWriteError : kSenseMediumError);
    }
}

// With a target set, the transfer is only recorded and the target is cleared, so it is filled at
// most once per command. The direction comes from the request, which the caller's ExpectData has
// already matched.
bool Key::Transfer(Exchange& x, uint64_t offset) {
    if (m_deferred != nullptr) {
        *m_deferred = {m_flash, offset, x.request.direction == DataDirection::Out};
        m_deferred = nullptr;
        return true;
    }
    if (x.request.direction == DataDirection::Out) {
        if (!m_flash->Write(offset, x.request.data)) {
            Fail(x, kSenseWriteError);
            return false;
        }
    } else if (!m_flash->Read(offset, x.request.data)) {
        Fail(x, kSenseMediumError);
        return false;
    }
    return true;
}

void Key::HiddenRead(Exchange& x) {
    if (const auto offset = HiddenTransferOffset(x, DataDirection::In)) {
        Transfer(x, *offset);
    }
}

void Key::HiddenWrite(Exchange& x) {
    if (const auto offset = HiddenTransferOffset(x, DataDirection::Out)) {
        Transfer(x, *offset);
    }
}

// ---------------------------------------------------------------------------------------------
// First generation (and the 9..15 PAR and SFR reads)

void Key::ReadParFirst(Exchange& x) {
    // The answer is built by ParAnswer rather than copied from the par array; both older groups
    // use this handler.
    if (ExpectSectors(x, DataDirection::In, 1)) {
        Answer(x, ParAnswer());
    }
}

void Key::ReadCidFirst(Exchange& x) {
    if (!ExpectSectors(x, DataDirection::In, 1)) {
        return;
    }
    // On the D/G variants the read is keyed: byte 2 must equal byte 256 of RAM page 0x10 (offset
    // 0x10×512+256 = 8448). Other models require byte 2 to be 0.
    const uint8_t keyByte = m_traits.variantDG ? ram[0x10 * kSector + 256] : 0;
    if (x.cdb[2] != keyByte) {
        Fail(x, kSenseInvalidField);
        return;
    }
    // Only the first sector of the 2048-byte CID block is visible to this group.
    Answer(x, std::span(cid).first(512));
}

void Key::ReadWproFirst(Exchange& x) {
    if (ExpectSectors(x, DataDirection::In, 1)) {
        Answer(x, std::span(wpro).first(512));
    }
}

void Key::ReadFlash(Exchange& x) {
    if (ExpectSectors(x, DataDirection::In, 1)) {
        Answer(x, flashBlock);
    }
}

void Key::ReadSfr(Exchange& x) {
    if (ExpectSectors(x, DataDirection::In, 1)) {
        Answer(x, sfr);
    }
}

void Key::ReadRamFirst(Exchange& x) {
    if (ExpectSectors(x, DataDirection::In, 3)) {
        // Three consecutive RAM pages, starting at the page named in byte 7.
        AnswerRamPages(x, x.cdb[7], 3);
    }
}

void Key::WriteCidFirst(Exchange& x) {
    // Byte 8 must be 0x20. Only the first 512 bytes of cid are replaced; the rest keeps its
    // contents.
    if (x.cdb[8] != 0x20) {
        Fail(x, kSenseInvalidField);
        return;
    }
    if (ExpectSectors(x, DataDirection::Out, 1)) {
        std::copy_n(x.request.data.begin(), 512, cid.begin());
        x.outcome.bytesTransferred = 512;
        m_changes |= kChangedBlocks;
    }
}

void Key::WriteWproFirst(Exchange& x) {
    if (ExpectSectors(x, DataDirection::Out, 1)) {
        std::copy_n(x.request.data.begin(), 512, wpro.begin());
        x.outcome.bytesTransferred = 512;
        m_changes |= kChangedBlocks;
    }
}

// With byte 11 zero, this opcode is the second closing command. With one sector, it is a login:
// the first 32 data bytes are compared with wpro bytes 64..95. A mismatch logs out rather than
// failing, and the command still reports 512 bytes.
void Key::SwitchFirst(Exchange& x) {
    if (x.cdb[11] == 0) {
        SecondClosingCommand(x);
        return;
    }
    if (!ExpectSectors(x, DataDirection::Out, 1)) {
        return;
    }
    SetLoggedIn(std::equal(x.request.data.begin(), x.request.data.begin() + 32, wpro.begin() + 64));
    x.outcome.bytesTransferred = 512;
}

// ---------------------------------------------------------------------------------------------
// 9..15

void Key::ReadCidMiddle(Exchange& x) {
    // This group reads the whole 2048-byte CID block in four sectors.
    if (ExpectSectors(x, DataDirection::In, 4)) {
        Answer(x, cid);
    }
}

void Key::WriteCidMiddle(Exchange& x) {
    if (ExpectSectors(x, DataDirection::Out, 4)) {
        std::copy_n(x.request.data.begin(), 2048, cid.begin());
        x.outcome.bytesTransferred = 2048;
        m_changes |= kChangedBlocks;
    }
}

void Key::ReadFlashMiddle(Exchange& x) {
    // Byte 12 must be exactly 7.
    if (x.cdb[12] != 7) {
        Fail(x, kSenseInvalidField);
        return;
    }
    if (ExpectSectors(x, DataDirection::In, 1)) {
        Answer(x, flashBlock);
    }
}

void Key::ReadRamMiddle(Exchange& x) {
    // The first page in byte 2 must be repeated in byte 7, and byte 4 must be 4; two pages from
    // that page are answered.
    if (x.cdb[2] != x.cdb[7] || x.cdb[4] != 4) {
        Fail(x, kSenseInvalidField);
        return;
    }
    if (ExpectSectors(x, DataDirection::In, 2)) {
        AnswerRamPages(x, x.cdb[2], 2);
    }
}

// Unlike SwitchFirst, the login sector's contents are not compared: any one-sector Out transfer
// opens the security area.
void Key::SwitchMiddle(Exchange& x) {
    if (x.cdb[11] == 0) {
        SecondClosingCommand(x);
        return;
    }
    if (!ExpectSectors(x, DataDirection::Out, 1)) {
        return;
    }
    SetLoggedIn(true);
    x.outcome.bytesTransferred = 512;
}

// Byte 0 is 1 while logged in and 0 otherwise; the other 511 bytes are zero.
void Key::LoginQueryMiddle(Exchange& x) {
    if (!ExpectSectors(x, DataDirection::In, 1)) {
        return;
    }
    std::array<uint8_t, 512> a{};
    a[0] = m_state.loggedIn ? 1 : 0;
    Answer(x, a);
}

// Always logs out. During a layout change it also sets closeRequested, which is what lets the
// following F1 11 commit.
void Key::CloseArea(Exchange& x) {
    if (!ExpectSectors(x, DataDirection::None, 0)) {
        return;
    }
    SetLoggedIn(false);
    if (m_state.layoutChange) {
        m_state.closeRequested = true;
        m_changes |= kChangedState;
    }
}

void Key::SecondClosingCommand(Exchange& x) {
    // A zero byte count accepts any direction, so the Out passed here only matters in that no data
    // may be sent.
    if (!ExpectData(x, DataDirection::Out, 0)) {
        return;
    }
    // Only after F0 2B: the pair commits a layout change.
    if (m_state.closeRequested) {
        Commit();
    }
}

// The zone snapshot is taken only when no change is open, so repeated apply steps keep the blocks
// from before the first one, which PowerCycle restores. closeRequested is cleared, so an F0 2B
// sent before this step no longer arms the commit. Login is cleared directly because every unit is
// flagged for UNIT ATTENTION anyway.
void Key::ApplyStep() {
    if (!m_state.layoutChange) {
        m_state.zoneCid = cid;
        m_state.zoneWpro = wpro;
        m_state.layoutChange = true;
    }
    m_state.closeRequested = false;
    m_state.loggedIn = false;
    ApplyLayout();
    m_state.unitAttention.assign(m_state.units.size(), true);
    m_changes |= kChangedUnits | kChangedLogin | kChangedState;
}

void Key::ApplyPlain(Exchange& x) {
    if (m_traits.codeImageApply) {
        Fail(x, kSenseInvalidOpcode);  // these models load the apply code with F1 0A
        return;
    }
    // Also handles F0 2C on models without code-image apply; no data may accompany it.
    if (!ExpectSectors(x, DataDirection::None, 0)) {
        return;
    }
    ApplyStep();
}

// ---------------------------------------------------------------------------------------------
// 16..28

void Key::ReadRamLate(Exchange& x) {
    // Byte 11 gives 1 to 3 sectors and byte 2 the first page. Byte 2 = 0xFC with byte 11 = 2
    // answers pages 0xFC and 0xFD.
    const uint8_t sectors = x.cdb[11];
    if (sectors < 1 || sectors > 3) {
        Fail(x, kSenseInvalidField);
        return;
    }
    if (ExpectSectors(x, DataDirection::In, sectors)) {
        AnswerRamPages(x, x.cdb[2], sectors);
    }
}

// One opcode, two answers, chosen by bytes 11 and 7. One sector with byte 7 zero is the PAR block,
// and three sectors are RAM pages from byte 7. Byte 11 = 1 with byte 7 = 5 fails with INVALID
// FIELD.
void Key::ReadParOrRamLate(Exchange& x) {
    if (x.cdb[11] == 1 && x.cdb[7] == 0) {
        if (ExpectSectors(x, DataDirection::In, 1)) {
            Answer(x, ParAnswer());
        }
        return;
    }
    if (x.cdb[11] == 3) {
        if (ExpectSectors(x, DataDirection::In, 3)) {
            AnswerRamPages(x, x.cdb[7], 3);
        }
        return;
    }
    Fail(x, kSenseInvalidField);
}

void Key::ReadCidLate(Exchange& x) {
    // Byte 9 must be 0x32 and byte 5 at most 4. A request with the wrong key bytes or location
    // still succeeds but returns 1536 zero bytes. Only a full match returns the first 1024 CID
    // bytes, followed by 512 zeros.
    if (x.cdb[9] != 0x32 || x.cdb[5] > 4) {
        Fail(x, kSenseInvalidField);
        return;
    }
    if (!ExpectSectors(x, DataDirection::In, 3)) {
        return;
    }
    std::array<uint8_t, 1536> a{};
    // The expected byte 7 is 0x30 when SFR byte 292 has bit 0x20 set, else 0x10. Bytes 2 and 3
    // must repeat Flash block bytes 258 and 259.
    const uint8_t where = (sfr[292] & 0x20) != 0 ? 0x30 : 0x10;
    if (x.cdb[2] == flashBlock[258] && x.cdb[3] == flashBlock[259] && x.cdb[7] == where) {
        std::copy_n(cid.begin(), 1024, a.begin());
    }
    Answer(x, a);
}

void Key::ReadWproLate(Exchange& x) {
    if (ExpectSectors(x, DataDirection::In, 2)) {
        // Two sectors: the first 1024 bytes of the WPRO block.
        Answer(x, std::span(wpro).first(1024));
    }
}

void Key::WriteCidLate(Exchange& x) {
    // Fixed parameter bytes (2 = 0x40, 7 = 0x55, 8 = 0x20). Two sectors replace the first 1024
    // bytes of cid.
    if (x.cdb[2] != 0x40 || x.cdb[7] != 0x55 || x.cdb[8] != 0x20) {
        Fail(x, kSenseInvalidField);
        return;
    }
    if (ExpectSectors(x, DataDirection::Out, 2)) {
        std::copy_n(x.request.data.begin(), 1024, cid.begin());
        x.outcome.bytesTransferred = 1024;
        m_changes |= kChangedBlocks;
    }
}

void Key::WriteWproLate(Exchange& x) {
    // The WPRO area holds 2048 bytes: 1 to 4 sectors from its start.
    const uint8_t sectors = x.cdb[11];
    if (sectors < 1 || sectors > 4) {
        Fail(x, kSenseInvalidField);
        return;
    }
    if (ExpectSectors(x, DataDirection::Out, sectors)) {
        // Writes from the start of wpro. Two sectors replace bytes 0..1023 and leave bytes
        // 1024..2047 as they were.
        std::copy(x.request.data.begin(), x.request.data.end(), wpro.begin());
        x.outcome.bytesTransferred = static_cast<uint32_t>(x.request.data.size());
        m_changes |= kChangedBlocks;
    }
}

// Only code-image models accept this command. The load address in bytes 2..3 must be D0 00, and
// four Out sectors (2048 bytes) must begin with the three-byte jump. Beyond that prefix the image
// is neither checked nor stored.
void Key::ApplyImage(Exchange& x) {
    if (!m_traits.codeImageApply) {
        Fail(x, kSenseInvalidOpcode);
        return;
    }
    if (x.cdb[2] != 0xD0 || x.cdb[3] != 0x00) {
        Fail(x, kSenseInvalidField);
        return;
    }
    if (!ExpectSectors(x, DataDirection::Out, 4)) {
        return;
    }
    if (!std::equal(std::begin(kCodeImageStart), std::end(kCodeImageStart),
                    x.request.data.begin())) {
        Fail(x, kSenseInvalidParameter);
        return;
    }
    x.outcome.bytesTransferred = 2048;
    ApplyStep();
}

// Any two-sector Out transfer opens the area; its contents are not checked.
void Key::OpenLate(Exchange& x) {
    if (!ExpectSectors(x, DataDirection::Out, 2)) {
        return;
    }
    SetLoggedIn(true);
    x.outcome.bytesTransferred = 1024;
}

void Key::CloseLate(Exchange& x) {
    // Byte 1 selects the close variant, and it must agree with family3260. A 3260-family model
    // therefore refuses the other close opcode as unknown, and the reverse holds too.
    if ((x.cdb[1] == late::kClose3260.sub) != m_traits.family3260) {
        Fail(x, kSenseInvalidOpcode);
        return;
    }
    if (!ExpectSectors(x, DataDirection::None, 0)) {
        return;
    }
    // Logout comes first, and Commit is called unconditionally; unlike in the older groups, no
    // earlier command has to arm it.
    SetLoggedIn(false);
    Commit();
}

}  // namespace quorvan::sim::detail
