// SPDX-License-Identifier: GPL-3.0-or-later
// One emulated key: its controller model, information blocks, flash contents, login state and the
// units it shows, and the controller's answer to every command block a host sends it. The
// machine (SimCore.h) owns the keys, routes drive letters to units, records the trace,
// injects faults and saves state; this unit knows nothing of letters, files or threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/System.h"
#include "platform/sim/SimFlash.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimOpcodes.h"

namespace quorvan::sim::detail {

// The three command groups of the family: first generation, 9..15 and 16..28.
enum class Group : uint8_t { First, Middle, Late };

// What the model text decides about a controller.
struct ModelTraits {
    Group group = Group::Late;
    bool variantDG = false;       // SM3252 D/G: capacity in the Flash block, keyed CID read
    bool codeImageApply = false;  // apply step F1 0A with a code image instead of F0 2C
    bool family3260 = false;      // 3260AA/AB/AD, 3261AA: close F1 F4, RAM page D8
    bool ramA1 = false;           // 3255ENA1: marker in RAM page 0
    uint8_t loginPage = 0xFC;     // 16..28: RAM page whose byte 15 bit 6 is the login state
    std::string parText;          // model text as the PAR block holds it
};
ModelTraits TraitsOf(std::string_view model);

// Sense triple of a CHECK CONDITION.
struct Sense {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
};

// UNIT ATTENTION / NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED: what the unit shows
// changed (a layout change, a login or a logout) since the host's last command to it.
inline constexpr Sense kSenseMediumChanged{0x06, 0x28, 0x00};
// ILLEGAL REQUEST / INVALID COMMAND OPERATION CODE: opcode or vendor sub-opcode not supported.
inline constexpr Sense kSenseInvalidOpcode{0x05, 0x20, 0x00};
// ILLEGAL REQUEST / INVALID FIELD IN CDB: a parameter byte, byte 11 or the data length is wrong.
inline constexpr Sense kSenseInvalidField{0x05, 0x24, 0x00};
// ILLEGAL REQUEST / LOGICAL BLOCK ADDRESS OUT OF RANGE: a transfer beyond the unit or area.
inline constexpr Sense kSenseLbaOutOfRange{0x05, 0x21, 0x00};
// ILLEGAL REQUEST / INVALID FIELD IN PARAMETER LIST: the apply step's data is no code image.
inline constexpr Sense kSenseInvalidParameter{0x05, 0x26, 0x00};
// DATA PROTECT / LOGICAL UNIT ACCESS NOT AUTHORIZED: the security area is closed.
inline constexpr Sense kSenseAccessDenied{0x07, 0x74, 0x71};
// NOT READY / MEDIUM NOT PRESENT: a closed security unit or an empty unit has nothing to report.
inline constexpr Sense kSenseNoMedium{0x02, 0x3A, 0x00};
// MEDIUM ERROR / UNRECOVERED READ ERROR: an injected fault.
inline constexpr Sense kSenseMediumError{0x03, 0x11, 0x00};
// MEDIUM ERROR / WRITE ERROR: the storage behind the simulated flash refused a write.
inline constexpr Sense kSenseWriteError{0x03, 0x0C, 0x00};

// The one place that ends a command with CHECK CONDITION: fixed-format sense data (18 bytes).
void SetCheckCondition(platform::PassThroughOutcome& outcome, Sense sense);

// A data transfer that Execute checked and left to its caller. The flash is shared: it stays
// alive for the transfer even if the machine drops the key meanwhile.
struct DeferredTransfer {
    std::shared_ptr<FlashStore> flash;
    uint64_t offset = 0;
    bool write = false;
};
// Moves the data of a deferred transfer; a failure of the storage behind the flash ends the
// command with CHECK CONDITION as Execute would have (WRITE ERROR, UNRECOVERED READ ERROR).
void RunDeferredTransfer(const DeferredTransfer& transfer,
                         const platform::PassThroughRequest& request,
                         platform::PassThroughOutcome& outcome);

// The layout as the fields in the blocks say.
struct DecodedLayout {
    int mode = 0;
    bool hiddenEnabled = false;  // the second generation's CID byte 378 bit 0x40; always the first
    uint32_t total = 0;
    uint32_t cdrom = 0;  // the CD-ROM area, or in mode 3 the space in front of the public area
    uint32_t publicSize = 0;
    uint32_t security = 0;
    uint32_t hidden = 0;
};

// What a unit shows. Switched: the public area, or the security area while logged in.
enum class UnitRole : uint8_t { CdRom, Public, Security, Switched };
// As machine.json and Describe name them.
inline constexpr NameTable<UnitRole, 4> kUnitRoleNames{{
    {UnitRole::CdRom, "cdrom"},
    {UnitRole::Public, "public"},
    {UnitRole::Security, "security"},
    {UnitRole::Switched, "public-or-security"},
}};

struct Extent {
    uint64_t start = 0;    // flash sector
    uint64_t sectors = 0;  // 512-byte sectors
};

struct KeyConfig {
    std::string model;
    uint32_t sizeMb = 0;      // the flash behind the controller
    uint32_t capacityMb = 0;  // what the controller reports (at most sizeMb; 0: sizeMb)
    InquiryForm inquiry = InquiryForm::Smi;
    std::string manufacturer;
    std::string product;
    std::string serial;
    // The key lists its CD-ROM unit after its disk unit (LUN 1 instead of 0), as some firmware
    // does; a key with one unit is not affected.
    bool cdromLast = false;
};

// The password record of a new key with a security area: the user's password and hint as code
// page 936 bytes; no password: the interim password that a repartition leaves.
struct SecretRequest {
    std::optional<std::string> password;  // code page 936 bytes, at most 64
    std::string hint;                     // code page 936 bytes, at most 16
};

// The controller's state beside its blocks: what it applied, what the host has still to be told,
// and a layout change the closing commands have not yet committed.
struct ControllerState {
    DecodedLayout applied;
    std::vector<UnitRole> units;
    bool loggedIn = false;
    std::vector<bool> unitAttention;  // per unit: the next command reports UNIT ATTENTION
    bool layoutChange = false;        // from the apply step until the closing commands
    bool closeRequested = false;      // older groups: F0 2B seen during a layout change
    // The configuration zone as it was when the layout change began (valid while layoutChange).
    std::array<uint8_t, 2048> zoneCid{};
    std::array<uint8_t, 2048> zoneWpro{};
};

// Bits returned by Key::TakeChanges.
inline constexpr uint32_t kChangedBlocks = 1;  // an information block was written
inline constexpr uint32_t kChangedLogin = 2;   // the security area opened or closed
inline constexpr uint32_t kChangedUnits = 4;   // the apply step re-derived the units
inline constexpr uint32_t kChangedState = 8;   // a unit attention or layout change flag changed

class Key {
public:
    static constexpr uint32_t kSector = 512;
    static constexpr uint32_t kCdBlock = 2048;
    static constexpr size_t kRamPages = 256;

    Key(KeyConfig config, std::unique_ptr<FlashStore> flash);

    // Fills every block as a fresh key, with the layout a successful repartition leaves (or mode
    // 0 over the whole capacity) and, in modes 1, 3 and 4, the password record. false and *error
    // when the layout does not fit or a secret is given for a mode without security area.
    bool Initialise(const std::optional<LayoutRequest>& layout, const SecretRequest& secret,
                    std::string* error);

    const KeyConfig& Config() const { return m_config; }
    const ModelTraits& Traits() const { return m_traits; }
    // The capacity the controller reports, in sectors.
    uint32_t TotalSectors() const {
        return (m_config.capacityMb != 0 ? m_config.capacityMb : m_config.sizeMb) * 2048u;
    }

    // Blocks as kept.
    std::array<uint8_t, 2048> cid{};
    std::array<uint8_t, 2048> wpro{};
    std::array<uint8_t, 512> par{};
    std::array<uint8_t, 512> flashBlock{};
    std::array<uint8_t, 512> sfr{};
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamPages * kSector, 0);

    FlashStore& Flash() { return *m_flash; }
    const FlashStore& Flash() const { return *m_flash; }

    // A RAM page as the controller answers it (the login page carries the login state).
    std::array<uint8_t, 512> RamPage(uint8_t page) const;

    DecodedLayout Decode() const;
    // Plugging in (a power cycle): a layout change that the closing commands did not commit is
    // dropped (the blocks go back to the configuration zone), the security area closes and the
    // units are derived from the fields. Returns whether the blocks changed.
    bool PowerCycle();
    // Units from the fields in the blocks, as the apply step derives them.
    void ApplyLayout();
    const DecodedLayout& Applied() const { return m_state.applied; }
    const std::vector<UnitRole>& Units() const { return m_state.units; }
    // The controller state for saving and loading.
    const ControllerState& State() const { return m_state; }
    void RestoreState(ControllerState state) { m_state = std::move(state); }
    // What a unit shows now; nullopt while it shows nothing (security area closed).
    std::optional<Extent> UnitExtent(size_t slot) const;
    uint32_t UnitBlockSize(size_t slot) const;
    Extent HiddenExtent() const;

    bool LoggedIn() const { return m_state.loggedIn; }

    // A standard GET_DESCRIPTOR control request that the hub forwards to the key: the vendor
    // types 0xC0 (password record and hint), 0xC1 (open the security area) and 0xC2 (close it).
    // Anything else stalls. `data` holds wLength bytes.
    platform::UsbRequestOutcome HubRequest(const platform::UsbSetupPacket& setup,
                                           std::span<uint8_t> data);
    // The 64-byte answer to descriptor type 0xC0, from the record the controller keeps.
    std::array<uint8_t, 64> SecurityDescriptor() const;

    // Carries out one command sent to unit `slot`. The data span of the request is the host's.
    // With `deferred`, the data of a transfer between the flash and the host's buffer (READ(10),
    // WRITE(10), D3, D4) is not moved: after every check the transfer is described in *deferred
    // (its flash stays empty when there is none), for RunDeferredTransfer outside the machine's
    // lock.
    platform::PassThroughOutcome Execute(size_t slot, const platform::PassThroughRequest& request,
                                         DeferredTransfer* deferred = nullptr);
    // What the commands since the last call changed (kChanged... bits).
    uint32_t TakeChanges();

    // Host view of a unit: bytes from offset (clipped to the unit).
    std::vector<uint8_t> ReadUnitBytes(size_t slot, uint64_t offset, size_t length) const;

private:
    struct Exchange;
    using Handler = void (Key::*)(Exchange&);
    struct Entry {
        // A standard command: any byte 1.
        constexpr Entry(uint8_t standard, uint16_t mask, Handler h)
            : opcode(standard), sub(-1), usedMask(mask), handler(h) {}
        constexpr Entry(opcode::VendorCommand command, uint16_t mask, Handler h)
            : opcode(command.op), sub(command.sub), usedMask(mask), handler(h) {}
        uint8_t opcode;
        int sub;            // byte 1, or -1 for a standard command
        uint16_t usedMask;  // bit i: CDB byte i may be non-zero (bytes 0, 1 and 11 always)
        Handler handler;
    };

    // The vendor commands of this key's group (kCommonTable holds the rest).
    std::span<const Entry> Table() const;
    std::array<uint8_t, 512> ParAnswer() const;
    void WriteLayoutFields(int mode, uint32_t pub, uint32_t sec, uint32_t hidden,
                           const SecretRequest& secret);
    void BuildIdentity();
    // Opens or closes the security area; the units that change show UNIT ATTENTION.
    void SetLoggedIn(bool open);
    // The closing commands end a layout change: the working blocks become the zone's.
    void Commit();
    // The apply step: opens a layout change, derives the units, closes the security area.
    void ApplyStep();

    // Helpers.
    static void Fail(Exchange& x, Sense sense);
    static bool ExpectData(Exchange& x, platform::DataDirection direction, size_t bytes);
    static bool ExpectSectors(Exchange& x, platform::DataDirection direction, uint8_t sectors);
    static void Answer(Exchange& x, std::span<const uint8_t> bytes);

    // Standard commands.
    void Inquiry(Exchange& x);
    void TestUnitReady(Exchange& x);
    void ReadCapacity(Exchange& x);
    void Read10(Exchange& x);
    void Write10(Exchange& x);
    // D3/D4: checks the request; the flash byte offset it addresses, or nullopt once it failed.
    std::optional<uint64_t> HiddenTransferOffset(Exchange& x, platform::DataDirection direction);
    // Moves the request's data to or from the flash at the byte offset; a failure of the storage
    // behind the flash ends the command with MEDIUM ERROR.
    bool Transfer(Exchange& x, uint64_t offset);
    void HiddenRead(Exchange& x);
    void HiddenWrite(Exchange& x);
    // One sector of the Flash block or the SFR block, the same answer for every group that has
    // the command.
    void ReadFlash(Exchange& x);
    void ReadSfr(Exchange& x);
    // First generation.
    void ReadParFirst(Exchange& x);
    void ReadCidFirst(Exchange& x);
    void ReadWproFirst(Exchange& x);
    void ReadRamFirst(Exchange& x);
    void WriteCidFirst(Exchange& x);
    void WriteWproFirst(Exchange& x);
    void SwitchFirst(Exchange& x);
    // 9..15.
    void ReadCidMiddle(Exchange& x);
    void WriteCidMiddle(Exchange& x);
    void ReadFlashMiddle(Exchange& x);
    void ReadRamMiddle(Exchange& x);
    void SwitchMiddle(Exchange& x);
    void LoginQueryMiddle(Exchange& x);
    // Both older groups.
    void CloseArea(Exchange& x);
    // F1 11 without data, the older groups' second closing command.
    void SecondClosingCommand(Exchange& x);
    void ApplyPlain(Exchange& x);
    // 16..28.
    void ReadRamLate(Exchange& x);
    void ReadParOrRamLate(Exchange& x);
    void ReadCidLate(Exchange& x);
    void ReadWproLate(Exchange& x);
    void WriteCidLate(Exchange& x);
    void WriteWproLate(Exchange& x);
    void ApplyImage(Exchange& x);
    void OpenLate(Exchange& x);
    void CloseLate(Exchange& x);

    void AnswerRamPages(Exchange& x, uint8_t first, uint8_t count);
    bool UnitTransfer(Exchange& x, bool write);

    static const Entry kCommonTable[];
    static const Entry kFirstTable[];
    static const Entry kMiddleTable[];
    static const Entry kLateTable[];

    KeyConfig m_config;
    ModelTraits m_traits;
    std::shared_ptr<FlashStore> m_flash;
    ControllerState m_state;
    uint32_t m_changes = 0;
    // Set by Execute for its command: where a transfer goes instead of being made.
    DeferredTransfer* m_deferred = nullptr;
};

// File-system name in a unit's first sectors ("FAT", "FAT32", "NTFS", "CDFS"), following a
// master boot record to its first partition; nullopt when nothing is recognised.
std::optional<std::string> FileSystemNameOf(const Key& key, size_t slot);

}  // namespace quorvan::sim::detail
