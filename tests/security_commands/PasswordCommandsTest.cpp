// SPDX-License-Identifier: GPL-3.0-or-later
// The password, hint, login and logout operations against simulated keys of every controller
// group. The simulated controller only follows the open and close commands; these tests show that
// the library checks the password on the host, sends each group's command bytes, and leaves the
// record as the key's other tools expect it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "device/DiskInfo.h"
#include "library/Operations.h"
#include "partition/Repartition.h"
#include "platform/System.h"
#include "platform/sim/SimMachine.h"
#include "security/Cp936.h"
#include "security/PasswordDigest.h"
#include "security/PasswordRecord.h"

namespace quorvan::security {
namespace {

using sim::Block;
using sim::SimMachine;
using sim::TraceEntry;

PasswordDigest DigestOf(std::string_view utf8) {
    std::array<uint8_t, 64> bytes{};
    const Cp936Result converted = Utf8ToCp936(utf8, bytes);
    EXPECT_EQ(converted.error, Cp936Error::None);
    return MakePasswordDigest(std::span(bytes).first(converted.length));
}

// A digest buffer with chosen bytes: what a password whose MD5 has a zero byte looks like.
PasswordDigest RawDigest(std::initializer_list<uint8_t> bytes) {
    PasswordDigest digest{};
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
}

std::string HintOf(std::span<const char> buffer) {
    return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

// One key model per controller group, with the group's close command and login-state page.
struct Group {
    const char* name;
    const char* model;
    uint8_t close0;  // close command bytes 0 and 1
    uint8_t close1;
    int queryPage;  // 16..28: byte 2 of the F0 04 state query; -1 for the older groups
};

const Group kGroups[] = {
    {"FirstGeneration", "SM3252", 0xF1, 0x11, -1}, {"Group9To15", "SM3255", 0xF0, 0x2B, -1},
    {"Group16To19", "3255AB", 0xF1, 0xF0, 0xFC},   {"Group20To23", "3257EN", 0xF1, 0xF0, 0xF6},
    {"Group24To27", "3260AA", 0xF1, 0xF4, 0xD7},
};

bool IsGroup16To28(const Group& g) {
    return g.queryPage >= 0;
}

class SecurityAreaTest : public ::testing::TestWithParam<std::tuple<Group, int>> {
protected:
    void SetUp() override {
        device::ResetLibraryState();
        m_machine = SimMachine::CreateInMemory();
        platform::Install(m_machine);
        AddKey(std::get<1>(GetParam()));
    }

    const Group& G() const { return std::get<0>(GetParam()); }

    void AddKey(int mode) {
        sim::KeyOptions options;
        options.model = G().model;
        options.sizeMb = 256;
        sim::LayoutRequest layout;
        layout.mode = mode;
        layout.cdromMb = (mode == 4) ? 32 : 0;
        layout.publicMb = 96;
        layout.securityMb = (mode == 1 || mode == 3 || mode == 4) ? 64 : 0;
        options.layout = layout;
        std::string error;
        m_key = m_machine->AddKey(options, &error);
        ASSERT_GE(m_key, 0) << error;
        const auto letters = m_machine->LettersOf(m_key);
        ASSERT_FALSE(letters.empty());
        // The key's first letter, as the main window chooses it; the last one is the volume that
        // shows the security area (mode 3: its own unit; modes 1 and 4: the switched volume).
        m_letter = letters.front();
        m_securityLetter = letters.back();
    }

    std::vector<uint8_t> Wpro() const { return m_machine->ReadBlock(m_key, Block::Wpro); }
    std::vector<uint8_t> Cid() const { return m_machine->ReadBlock(m_key, Block::Cid); }
    bool IsModel(std::string_view model) const { return G().model == model; }

    // The WPRO block as the password operations read it: the first generation's own block, the
    // CID block's bytes 512..1023 for ChipType 9 to 15, the second sector of the 16..28 F0 10
    // answer.
    std::vector<uint8_t> RecordBlock() const {
        const auto cid = Cid();
        const auto wpro = Wpro();
        if (IsModel("SM3252")) {
            return std::vector<uint8_t>(wpro.begin(), wpro.begin() + 512);
        }
        if (IsModel("SM3255")) {
            return std::vector<uint8_t>(cid.begin() + 512, cid.begin() + 1024);
        }
        return std::vector<uint8_t>(wpro.begin() + 512, wpro.begin() + 1024);
    }

    // Puts a WPRO block on the key as another tool would have left it: for 16..28 into the CID
    // block's second half and both WPRO sectors.
    void WriteRecordBlock(const std::vector<uint8_t>& block) {
        ASSERT_EQ(block.size(), 512u);
        if (IsModel("SM3252")) {
            m_machine->WriteBlock(m_key, Block::Wpro, block);
            return;
        }
        auto cid = Cid();
        std::copy(block.begin(), block.end(), cid.begin() + 512);
        m_machine->WriteBlock(m_key, Block::Cid, cid);
        if (!IsModel("SM3255")) {
            std::vector<uint8_t> two(block);
            two.insert(two.end(), block.begin(), block.end());
            m_machine->WriteBlock(m_key, Block::Wpro, two);
        }
    }

    int32_t Login(const PasswordDigest& digest) { return SecurityAreaLogin(digest, m_letter); }
    int32_t Logout() { return SecurityAreaLogin(LogoutValue(), m_letter); }

    std::string Hint() {
        std::array<char, 17> buffer{};
        buffer.fill('x');
        const int32_t result = GetPasswordHint(buffer, m_letter);
        EXPECT_EQ(buffer[16], '\0');
        return result == 0 ? "<none>" : HintOf(buffer);
    }

    // Commands sent since the last ClearTrace whose bytes 0 and 1 are these.
    std::vector<TraceEntry> Sent(uint8_t b0, uint8_t b1) const {
        std::vector<TraceEntry> out;
        for (const auto& e : m_machine->Trace()) {
            if (e.kind == TraceEntry::Kind::Command && e.cdb[0] == b0 && e.cdb[1] == b1) {
                out.push_back(e);
            }
        }
        return out;
    }
    bool SentAny(uint8_t b0, uint8_t b1) const { return !Sent(b0, b1).empty(); }

    std::shared_ptr<SimMachine> m_machine;
    int m_key = -1;
    char m_letter = 0;
    char m_securityLetter = 0;
};

// What a host reads from the first sector of the security volume.
std::vector<uint8_t> FirstSectorOf(SimMachine& machine, char letter) {
    return machine.ReadUnit(letter, 0, 512);
}

TEST_P(SecurityAreaTest, OpenAreaShowsTheSecurityVolumeAndClosedHidesIt) {
    const PasswordDigest pw = DigestOf("pw");
    ASSERT_EQ(SetSecurityPassword(pw, "", m_letter), 1);
    ASSERT_EQ(Login(pw), 1);
    // A file system's first sector, written by the host into the open security area.
    std::vector<uint8_t> marker(512, 0);
    std::copy_n("SECURITY AREA", 13, marker.begin());
    auto volume = platform::CurrentSystem().GetVolumes().Open(m_securityLetter);
    ASSERT_TRUE(volume);
    platform::PassThroughRequest write;
    write.cdb = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};  // WRITE(10), LBA 0, one block
    write.cdbLength = 10;
    write.direction = platform::DataDirection::Out;
    write.data = marker;
    // The unit now shows another area: unless the login's own commands went to it, its first
    // command reports that (unit attention) and is not carried out; the host sends it again.
    auto outcome = volume->PassThrough(write);
    if (outcome.SenseKey() == 0x06) {
        EXPECT_NE(m_securityLetter, m_letter);
        outcome = volume->PassThrough(write);
    }
    ASSERT_TRUE(platform::CommandSucceeded(outcome));
    volume.reset();
    EXPECT_EQ(FirstSectorOf(*m_machine, m_securityLetter), marker);

    ASSERT_EQ(Logout(), 0);
    EXPECT_NE(FirstSectorOf(*m_machine, m_securityLetter), marker);

    ASSERT_EQ(Login(pw), 1);
    EXPECT_EQ(FirstSectorOf(*m_machine, m_securityLetter), marker);
}

TEST_P(SecurityAreaTest, PasswordHintLoginChangeAndLogout) {
    const PasswordDigest right = DigestOf("密码area1");
    const PasswordDigest wrong = DigestOf("密码area2");
    // "提示" as the code page 936 bytes that the front ends hand over; they read back unchanged.
    ASSERT_EQ(SetSecurityPassword(right, "\xCC\xE1\xCA\xBE", m_letter), 1);
    EXPECT_EQ(Hint(), "\xCC\xE1\xCA\xBE");

    // A wrong password leaves the area closed and reports it closed.
    EXPECT_EQ(Login(wrong), 0);
    EXPECT_FALSE(m_machine->LoggedIn(m_key));

    // The right one opens it.
    EXPECT_EQ(Login(right), 1);
    EXPECT_TRUE(m_machine->LoggedIn(m_key));

    // Logout closes it again and reports the closed state.
    EXPECT_EQ(Logout(), 0);
    EXPECT_FALSE(m_machine->LoggedIn(m_key));

    // A change with a wrong old password fails and leaves the record and the CID block as they
    // were.
    const auto wproBefore = Wpro();
    const auto cidBefore = Cid();
    const PasswordDigest next = DigestOf("next password");
    EXPECT_EQ(ChangeSecurityPassword(wrong, next, "new hint", m_letter), 0);
    EXPECT_EQ(Wpro(), wproBefore);
    EXPECT_EQ(Cid(), cidBefore);

    // With the right old password the new one works and the old one no longer does.
    ASSERT_EQ(ChangeSecurityPassword(right, next, "new hint", m_letter), 1);
    EXPECT_EQ(Hint(), "new hint");
    EXPECT_EQ(Login(right), 0);
    EXPECT_FALSE(m_machine->LoggedIn(m_key));
    EXPECT_EQ(Login(next), 1);
    EXPECT_TRUE(m_machine->LoggedIn(m_key));
    EXPECT_EQ(Logout(), 0);
    EXPECT_FALSE(m_machine->LoggedIn(m_key));
}

TEST_P(SecurityAreaTest, WrongPasswordSendsTheCloseCommandOfTheGroup) {
    ASSERT_EQ(SetSecurityPassword(DigestOf("right"), "", m_letter), 1);
    ASSERT_EQ(Login(DigestOf("right")), 1);
    m_machine->ClearTrace();
    EXPECT_EQ(Login(DigestOf("wrong")), 0);
    EXPECT_FALSE(m_machine->LoggedIn(m_key));
    const auto close = Sent(G().close0, G().close1);
    ASSERT_EQ(close.size(), 1u);
    if (G().close0 == 0xF1 && G().close1 == 0x11) {
        // The first generation closes with its switch command and 512 bytes of data.
        EXPECT_EQ(close[0].length, 512u);
    } else {
        EXPECT_EQ(close[0].length, 0u);
    }
    if (IsGroup16To28(G())) {
        const auto queries = Sent(0xF0, 0x04);
        ASSERT_FALSE(queries.empty());
        EXPECT_EQ(queries.back().cdb[2], G().queryPage);
        EXPECT_EQ(queries.back().cdb[11], 1);
    }
}

TEST_P(SecurityAreaTest, LoginWaitsThenRefreshesTheShell) {
    ASSERT_EQ(SetSecurityPassword(DigestOf("pw"), "", m_letter), 1);
    m_machine->ClearTrace();
    m_machine->ClearShellEvents();
    ASSERT_EQ(Login(DigestOf("pw")), 1);
    std::vector<uint32_t> pauses;
    for (const auto& e : m_machine->Trace()) {
        if (e.kind == TraceEntry::Kind::Pause) {
            pauses.push_back(e.pauseMs);
        }
    }
    // 150 ms for the controller to switch, 500 ms before the shell is told.
    EXPECT_EQ(pauses, (std::vector<uint32_t>{150, 500}));
    const auto events = m_machine->ShellEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, sim::ShellEvent::Kind::RefreshExplorer);
}

TEST_P(SecurityAreaTest, DigestStringEndsAtItsFirstZeroByte) {
    // A digest whose first zero byte is at position 3 is stored with length 3; any digest that
    // agrees up to and including that zero byte is the same password.
    const PasswordDigest stored = RawDigest({0x11, 0x22, 0x33, 0x00, 0x44, 0x55});
    const PasswordDigest same = RawDigest({0x11, 0x22, 0x33, 0x00, 0x99});
    const PasswordDigest longer = RawDigest({0x11, 0x22, 0x33, 0x01});
    ASSERT_EQ(SetSecurityPassword(stored, "", m_letter), 1);
    EXPECT_EQ(RecordBlock()[kLengthOffset], 3);
    EXPECT_EQ(Login(longer), 0);
    EXPECT_EQ(Login(same), 1);
    // A digest that begins with zero is the empty digest string: length 0.
    ASSERT_EQ(ChangeSecurityPassword(same, RawDigest({0x00, 0x77}), "", m_letter), 1);
    EXPECT_EQ(RecordBlock()[kLengthOffset], 0);
    EXPECT_EQ(Login(RawDigest({})), 1);
    EXPECT_EQ(Login(stored), 0);
}

TEST_P(SecurityAreaTest, EmptyPasswordIsTheDigestOfTheEmptyMessage) {
    // MD5 of the empty message is d4 1d 8c d9 8f 00 b2 04 ...: its digest string ends at byte 5,
    // so any digest that begins with those five bytes and a zero is the empty password too.
    const PasswordDigest empty = DigestOf("");
    ASSERT_EQ(SetSecurityPassword(empty, "", m_letter), 1);
    EXPECT_EQ(RecordBlock()[kLengthOffset], 5);
    EXPECT_EQ(Login(DigestOf("x")), 0);
    EXPECT_EQ(Login(empty), 1);
    EXPECT_EQ(Login(RawDigest({0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xAB})), 1);
    EXPECT_EQ(Login(RawDigest({0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x01})), 0);
}

TEST_P(SecurityAreaTest, SixteenByteHintIsStoredWithoutTerminator) {
    ASSERT_EQ(SetSecurityPassword(DigestOf("pw"), "0123456789abcdef", m_letter), 1);
    const auto block = RecordBlock();
    EXPECT_EQ(std::string(block.begin() + kHintOffset, block.begin() + kHintOffset + 16),
              "0123456789abcdef");
    EXPECT_EQ(Hint(), "0123456789abcdef");
    // A longer hint is cut to the field's 16 bytes; a shorter one clears the rest of the field.
    ASSERT_EQ(
        ChangeSecurityPassword(DigestOf("pw"), DigestOf("pw"), "0123456789abcdefXYZ", m_letter), 1);
    EXPECT_EQ(Hint(), "0123456789abcdef");
    ASSERT_EQ(ChangeSecurityPassword(DigestOf("pw"), DigestOf("pw"), "ab", m_letter), 1);
    const auto after = RecordBlock();
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + kHintOffset, after.begin() + kHintOffset + 16),
              (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_P(SecurityAreaTest, PlainModeRecordComparesFourteenBytesAndIsRewrittenAsTag) {
    // A record set up elsewhere in plain mode: the digest string's first 14 bytes, length 16.
    const PasswordDigest digest = DigestOf("plain");
    ASSERT_EQ(DigestStringLength(digest), 16u);
    std::vector<uint8_t> block = RecordBlock();
    block[kSetFlagOffset] = 1;
    block[kLengthOffset] = 16;
    std::copy_n(digest.begin(), kStoredSize, block.begin() + kStoredOffset);
    block[kModeByteOffset] = 0;
    WriteRecordBlock(block);
    ASSERT_FALSE(IsTagMode(std::span<const uint8_t, kWproSize>(RecordBlock().data(), kWproSize)));

    // Bytes 14 and 15 of the digest are not stored, so they are not compared.
    PasswordDigest tail = digest;
    tail[15] ^= 0x01;
    tail[14] = tail[14] == 0xFF ? 0xFE : 0xFF;
    PasswordDigest early = digest;
    early[13] = early[13] == 0xFF ? 0xFE : 0xFF;
    EXPECT_EQ(Login(early), 0);
    EXPECT_EQ(Login(tail), 1);
    EXPECT_EQ(Login(digest), 1);

    // Changing the password writes a tag-mode record: no digest bytes stay on the key.
    const PasswordDigest next = DigestOf("next");
    ASSERT_EQ(ChangeSecurityPassword(digest, next, "", m_letter), 1);
    const auto after = RecordBlock();
    EXPECT_EQ(after[kModeByteOffset] & kTagModeBits, kTagModeBits);
    const PasswordTag tag = MakePasswordTag(next);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), after.begin() + kStoredOffset));
    EXPECT_EQ(Login(next), 1);
}

TEST_P(SecurityAreaTest, KeyWithoutPasswordOpensForAnyValueAndHasNoHint) {
    std::vector<uint8_t> block = RecordBlock();
    block[kSetFlagOffset] = 0;
    std::copy_n("hidden hint", 11, block.begin() + kHintOffset);
    WriteRecordBlock(block);

    std::array<char, 17> buffer{};
    buffer.fill('x');
    EXPECT_EQ(GetPasswordHint(buffer, m_letter), 0);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == 0; }));

    EXPECT_EQ(Login(DigestOf("anything")), 1);
    EXPECT_TRUE(m_machine->LoggedIn(m_key));
    // The logout value opens it too: the logout reports the open state.
    m_machine->ClearTrace();
    EXPECT_EQ(Logout(), 1);
    EXPECT_TRUE(m_machine->LoggedIn(m_key));
    EXPECT_TRUE(SentAny(0xF1, 0x11));
    if (G().close1 != 0x11) {
        EXPECT_FALSE(SentAny(G().close0, G().close1));
    }

    // The cleared set flag is one of the flags the mode is read from: where the mode read now
    // has a security area, a change needs no old password and then the new one is required;
    // where it has none, the change is refused, so that it never moves the key's mode.
    const auto mode = [this] {
        uint32_t total = 0, pub = 0, security = 0, cdrom = 0, hidden = 0;
        uint8_t writeProtect = 0;
        return GetPartitionInfo(&total, &pub, &security, &cdrom, &hidden, &writeProtect, m_letter);
    };
    const int32_t before = mode();
    if (before != 1 && before != 3 && before != 4) {
        EXPECT_EQ(ChangeSecurityPassword(DigestOf("ignored"), DigestOf("fresh"), "h", m_letter), 0);
        EXPECT_EQ(mode(), before);
        return;
    }
    ASSERT_EQ(ChangeSecurityPassword(DigestOf("ignored"), DigestOf("fresh"), "h", m_letter), 1);
    EXPECT_EQ(mode(), before);
    EXPECT_EQ(Login(DigestOf("anything")), 0);
    EXPECT_EQ(Login(DigestOf("fresh")), 1);
}

TEST_P(SecurityAreaTest, FailedSwitchCommandReportsClosedWithoutWaiting) {
    ASSERT_EQ(SetSecurityPassword(DigestOf("pw"), "", m_letter), 1);
    // The open command: F1 11 for every group.
    m_machine->AddFault(
        sim::FaultRule::ForCommand(0xF1, 0x11, sim::FaultRule::Action::CheckCondition, 0));
    m_machine->ClearTrace();
    EXPECT_EQ(Login(DigestOf("pw")), 0);
    EXPECT_FALSE(m_machine->LoggedIn(m_key));
    for (const auto& e : m_machine->Trace()) {
        if (e.kind == TraceEntry::Kind::Pause) {
            EXPECT_NE(e.pauseMs, 150u);
        }
    }
}

TEST_P(SecurityAreaTest, UnreadableRecordFailsSetChangeAndHint) {
    // Every read of the record's block fails.
    uint8_t recordRead = 0x01;  // the 16..28 CID read; its WPRO read below
    if (IsModel("SM3252")) {
        recordRead = 0x05;
    } else if (IsModel("SM3255")) {
        recordRead = 0x02;
    }
    const auto rule =
        sim::FaultRule::ForCommand(0xF0, recordRead, sim::FaultRule::Action::CheckCondition, 0);
    m_machine->AddFault(rule);
    if (IsGroup16To28(G())) {
        sim::FaultRule wpro = rule;
        wpro.pattern[1] = 0x10;
        m_machine->AddFault(wpro);
    }
    const auto wproBefore = Wpro();
    EXPECT_EQ(SetSecurityPassword(DigestOf("pw"), "h", m_letter), 0);
    EXPECT_EQ(ChangeSecurityPassword(DigestOf("a"), DigestOf("b"), "h", m_letter), 0);
    EXPECT_EQ(Hint(), "<none>");
    EXPECT_EQ(Wpro(), wproBefore);
    // The login counts the password as wrong and does not open the area.
    EXPECT_EQ(Login(DigestOf("pw")), 0);
    EXPECT_FALSE(m_machine->LoggedIn(m_key));
}

// Without administrator rights the login, logout and hint go through the hub: the same outcomes
// as the pass-through path for the record the set operation wrote, and no command block at all.
TEST_P(SecurityAreaTest, NonAdministratorTakesTheHubPathAndSendsNoCommandBlock) {
    ASSERT_EQ(SetSecurityPassword(DigestOf("pw"), "h", m_letter), 1);
    m_machine->SetUser("guest", platform::kUserPrivUser);
    m_machine->ClearTrace();
    EXPECT_EQ(Login(DigestOf("wrong")), 0);
    EXPECT_FALSE(m_machine->LoggedIn(m_key));
    EXPECT_EQ(Login(DigestOf("pw")), 1);
    EXPECT_TRUE(m_machine->LoggedIn(m_key));
    EXPECT_EQ(Hint(), "h");
    EXPECT_EQ(Logout(), 0);
    EXPECT_FALSE(m_machine->LoggedIn(m_key));
    for (const auto& e : m_machine->Trace()) {
        EXPECT_NE(e.kind, TraceEntry::Kind::Command);
    }
    // Setting and changing the password have no hub path.
    EXPECT_EQ(ChangeSecurityPassword(DigestOf("pw"), DigestOf("new"), "h", m_letter), 0);
}

// ChipType 16 to 28 only: they keep the WPRO block twice and a copy of CID bytes 377..383 in it,
// at WPRO bytes 504..510.
class MirrorBytesTest : public SecurityAreaTest {};
constexpr size_t kMirrorCidOffset = 377;
constexpr size_t kMirrorWproOffset = 504;
constexpr size_t kMirrorSize = 7;

TEST_P(MirrorBytesTest, RecordWriteCarriesTheMirrorBytesInBothSectors) {
    // Make the mirror's source and target differ so that the copy shows.
    auto wpro = Wpro();
    std::fill_n(wpro.begin() + kMirrorWproOffset, kMirrorSize, uint8_t{0xEE});
    std::fill_n(wpro.begin() + 512 + kMirrorWproOffset, kMirrorSize, uint8_t{0xEE});
    m_machine->WriteBlock(m_key, Block::Wpro, wpro);
    const auto cid = Cid();

    m_machine->ClearTrace();
    ASSERT_EQ(SetSecurityPassword(DigestOf("pw"), "hint", m_letter), 1);
    const auto writes = Sent(0xF1, 0x10);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].length, 1024u);
    EXPECT_EQ(writes[0].cdb[11], 2);

    const auto after = Wpro();
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 512, after.begin() + 512));
    EXPECT_TRUE(std::equal(cid.begin() + kMirrorCidOffset,
                           cid.begin() + kMirrorCidOffset + kMirrorSize,
                           after.begin() + kMirrorWproOffset));
    // The CID block carries the same record, which is where the hint is read from.
    const auto cidAfter = Cid();
    EXPECT_TRUE(std::equal(after.begin() + kRecordOffset,
                           after.begin() + kRecordOffset + kRecordSize,
                           cidAfter.begin() + 512 + kRecordOffset));
    // The partition fields around the record are kept.
    EXPECT_TRUE(
        std::equal(cid.begin() + 512 + 480, cid.begin() + 512 + 496, cidAfter.begin() + 512 + 480));
}

TEST_P(MirrorBytesTest, FailedCidWriteFailsTheOperationAndLeavesTheWproBlock) {
    const auto wproBefore = Wpro();
    m_machine->AddFault(sim::FaultRule::ForCommand(0xF1, 0x41));
    m_machine->ClearTrace();
    EXPECT_EQ(SetSecurityPassword(DigestOf("pw"), "hint", m_letter), 0);
    EXPECT_FALSE(SentAny(0xF1, 0x10));
    EXPECT_EQ(Wpro(), wproBefore);
}

std::string GroupModeName(const ::testing::TestParamInfo<std::tuple<Group, int>>& info) {
    return std::string(std::get<0>(info.param).name) + "Mode" +
           std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Groups, SecurityAreaTest,
                         ::testing::Combine(::testing::ValuesIn(kGroups),
                                            ::testing::Values(1, 3, 4)),
                         GroupModeName);
INSTANTIATE_TEST_SUITE_P(Groups16To28, MirrorBytesTest,
                         ::testing::Combine(::testing::ValuesIn(std::span(kGroups).subspan(2)),
                                            ::testing::Values(1, 3, 4)),
                         GroupModeName);

class SecurityOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        device::ResetLibraryState();
        m_machine = SimMachine::CreateInMemory();
        platform::Install(m_machine);
    }

    char AddKey(const char* model, int mode) {
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = 128;
        sim::LayoutRequest layout;
        layout.mode = mode;
        layout.cdromMb = (mode == 2 || mode == 4 || mode == 5) ? 16 : 0;
        layout.publicMb = mode == 5 ? 0 : 32;
        layout.securityMb = (mode == 1 || mode == 3 || mode == 4) ? 32 : 0;
        options.layout = layout;
        std::string error;
        const int key = m_machine->AddKey(options, &error);
        EXPECT_GE(key, 0) << error;
        return m_machine->LettersOf(key).back();
    }

    bool AnyWrite() const {
        for (const auto& e : m_machine->Trace()) {
            if (e.kind == TraceEntry::Kind::Command && e.cdb[0] == 0xF1) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<SimMachine> m_machine;
};

// A key that arrives with a password set (by the simulated machine, as another tool would have
// set it) opens with that password and no other, and closes again, on every controller group
// and login-state page; the 3255EN and 3255ENA1 models read their state from page F6.
TEST_F(SecurityOperationsTest, KeyWithAPasswordOpensWithItAndClosesOnEveryModel) {
    for (const char* model :
         {"SM3252", "SM3255", "3255AB", "3255EN", "3255ENA1", "3257EN", "3260AA", "3261AA"}) {
        for (int mode : {1, 3, 4}) {
            SCOPED_TRACE(std::string(model) + " mode " + std::to_string(mode));
            SetUp();
            sim::KeyOptions options;
            options.model = model;
            options.sizeMb = 128;
            options.layout = sim::LayoutRequest{mode, mode == 4 ? 16u : 0u, 32, 32, 0};
            options.password = "钥匙 key";
            options.hint = "提示";
            std::string error;
            const int key = m_machine->AddKey(options, &error);
            ASSERT_GE(key, 0) << error;
            const char letter = m_machine->LettersOf(key).back();
            std::array<char, 17> hint{};
            ASSERT_EQ(GetPasswordHint(hint, letter), 1);
            EXPECT_EQ(HintOf(hint), "\xCC\xE1\xCA\xBE");
            EXPECT_EQ(SecurityAreaLogin(DigestOf("钥匙 KEY"), letter), 0);
            EXPECT_FALSE(m_machine->LoggedIn(key));
            EXPECT_EQ(SecurityAreaLogin(DigestOf("钥匙 key"), letter), 1);
            EXPECT_TRUE(m_machine->LoggedIn(key));
            EXPECT_EQ(SecurityAreaLogin(LogoutValue(), letter), 0);
            EXPECT_FALSE(m_machine->LoggedIn(key));
        }
    }
}

// A key in a mode with a security area carries the record a repartition leaves: the tag of the
// interim password's text, which a digest string equal to that text opens and changes.
TEST_F(SecurityOperationsTest, InterimRecordOpensWithTheInterimText) {
    for (const char* model : {"SM3252", "SM3255", "3257EN"}) {
        SCOPED_TRACE(model);
        SetUp();
        sim::KeyOptions options;
        options.model = model;
        options.sizeMb = 128;
        options.layout = sim::LayoutRequest{3, 0, 32, 32, 0};
        std::string error;
        const int key = m_machine->AddKey(options, &error);
        ASSERT_GE(key, 0) << error;
        const char letter = m_machine->LettersOf(key).back();
        PasswordDigest interim{};
        const std::string_view text = partition::InterimPassword();
        std::copy(text.begin(), text.end(), interim.begin());
        EXPECT_EQ(SecurityAreaLogin(DigestOf(std::string(text)), letter), 0);
        EXPECT_EQ(SecurityAreaLogin(interim, letter), 1);
        ASSERT_EQ(ChangeSecurityPassword(interim, DigestOf("mine"), "", letter), 1);
        EXPECT_EQ(SecurityAreaLogin(DigestOf("mine"), letter), 1);
    }
}

TEST_F(SecurityOperationsTest, SetPasswordWithoutSecurityAreaSucceedsAndWritesNothing) {
    for (int mode : {0, 2, 5}) {
        SCOPED_TRACE(mode);
        const char letter = AddKey("3257EN", mode);
        m_machine->ClearTrace();
        EXPECT_EQ(SetSecurityPassword(DigestOf("pw"), "h", letter), 1);
        EXPECT_FALSE(AnyWrite());
    }
}

TEST_F(SecurityOperationsTest, SetPasswordOnAKeyThatCannotBeQueriedFails) {
    const char letter = AddKey("3257EN", 3);
    ASSERT_TRUE(m_machine->Unplug(letter));
    // A failed status query reads as mode 0; the password was not set, so this is no success.
    EXPECT_EQ(SetSecurityPassword(DigestOf("pw"), "h", letter), 0);
    EXPECT_EQ(ChangeSecurityPassword(DigestOf("pw"), DigestOf("pw2"), "h", letter), 0);
    EXPECT_EQ(SecurityAreaLogin(DigestOf("pw"), letter), 0);
    std::array<char, 17> hint{};
    EXPECT_EQ(GetPasswordHint(hint, letter), 0);
}

TEST_F(SecurityOperationsTest, NoSecretReachesTheDiagnosticsLog) {
    m_machine->SetDebugSwitch(1);
    const char letter = AddKey("SM3255", 3);
    const std::string hint = "HINTMARK";
    const PasswordDigest right = DigestOf("pw");
    ASSERT_EQ(SetSecurityPassword(right, hint, letter), 1);
    // Make every command after the record reads fail, so that the transport logs its failures.
    sim::FaultRule rule;
    rule.mask[0] = 0xFF;
    rule.pattern[0] = 0xF1;
    rule.nth = 0;
    m_machine->AddFault(rule);
    EXPECT_EQ(SecurityAreaLogin(right, letter), 0);
    EXPECT_EQ(ChangeSecurityPassword(right, DigestOf("other"), hint, letter), 0);
    EXPECT_EQ(SecurityAreaLogin(LogoutValue(), letter), 0);

    const std::string log = m_machine->DebugOutputText();
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(hint), std::string::npos);
    // Neither the digest nor the tag, as raw bytes or in hexadecimal.
    static constexpr char kDigits[] = "0123456789abcdef";
    const PasswordTag tag = MakePasswordTag(right);
    for (std::span<const uint8_t> secret :
         {std::span<const uint8_t>(right.data(), 16), std::span<const uint8_t>(tag)}) {
        std::string raw(secret.begin(), secret.begin() + 6);
        std::string lower;
        std::string upper;
        for (size_t i = 0; i < 6; ++i) {
            lower += kDigits[secret[i] >> 4];
            lower += kDigits[secret[i] & 15];
        }
        for (char c : lower) {
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        EXPECT_EQ(log.find(raw), std::string::npos);
        EXPECT_EQ(log.find(lower), std::string::npos);
        EXPECT_EQ(log.find(upper), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvan::security
