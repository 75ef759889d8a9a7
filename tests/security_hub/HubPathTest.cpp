// SPDX-License-Identifier: GPL-3.0-or-later
// The login, logout and hint through the USB hub for users without administrator rights, against
// the simulated machine's hub and its keys' answers to the vendor descriptor requests.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "../ForwardingSystem.h"
#include "HubFixture.h"
#include "library/Operations.h"
#include "security/HubRequests.h"
#include "security/PasswordDigest.h"
#include "security/PasswordRecord.h"

namespace quorvan::test {
namespace {

using sim::FaultRule;

// Every test starts from one mode-4 key whose password is "pw" and whose hint is "the hint", with
// the trace cleared last so that the requests a test makes are the only ones `HubRequestTypes`
// reports.
class HubPathTest : public HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        sim::KeyOptions options;
        options.password = "pw";
        options.hint = "the hint";
        key = Add(options);
        // The tests address the key through its last letter. Each hub call below takes that
        // letter.
        letter = machine->LettersOf(key).back();
        machine->ClearTrace();
    }

    int key = -1;
    char letter = 0;
};

// The first hub request shows which path a value takes. 0xC2 means the value was treated as a
// logout. 0xC0 means the login path began with a security read.
TEST_F(HubPathTest, LogoutIsRecognisedByItsFirstTwelveBytes) {
    struct Case {
        const char* name;
        size_t ffBytes;  // leading 0xFF bytes, the rest 0x5A
        uint8_t expectedFirstRequest;
    };
    const Case cases[] = {
        {"sixteen 0xFF", 16, 0xC2},
        {"twelve 0xFF and four other bytes", 12, 0xC2},
        {"eleven 0xFF", 11, 0xC0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace is cleared for each case so that `types.front()` is the first request this
        // case sent, not one left over from the case before.
        machine->ClearTrace();
        PasswordDigest value{};
        // Bytes 0 to 15 are first set to 0x5A, and then the leading `ffBytes` of them become 0xFF.
        // With 12, that gives twelve 0xFF bytes followed by four 0x5A bytes.
        std::fill(value.begin(), value.begin() + 16, uint8_t{0x5A});
        std::fill_n(value.begin(), c.ffBytes, uint8_t{0xFF});
        SecurityAreaLogin(value, letter);
        const auto types = HubRequestTypes();
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.front(), c.expectedFirstRequest);
    }
}

// A matching login sends the read (0xC0) and then the login request (0xC1). The return of
// `SecurityAreaLogin` reads as the area's state afterwards: 1 is open and 0 is closed.
TEST_F(HubPathTest, LoginLogoutAndHintThroughTheHub) {
    EXPECT_EQ(SecurityAreaLogin(security::MakePasswordDigest("pw"), letter), 1);
    EXPECT_TRUE(machine->LoggedIn(key));
    EXPECT_EQ(HubRequestTypes(), (std::vector<uint8_t>{0xC0, 0xC1}));
    EXPECT_NE(Log().find("HID_Login request"), std::string::npos);

    std::array<char, 17> hint{};
    EXPECT_EQ(GetPasswordHint(hint, letter), 1);
    EXPECT_STREQ(hint.data(), "the hint");

    EXPECT_EQ(SecurityAreaLogin(security::LogoutValue(), letter), 0);
    EXPECT_FALSE(machine->LoggedIn(key));
    EXPECT_NE(Log().find("HID_Logout request"), std::string::npos);
    // The stored password bytes never reach the log.
    const auto tag = security::MakePasswordTag(security::MakePasswordDigest("pw"));
    EXPECT_EQ(Log().find(std::string(reinterpret_cast<const char*>(tag.data()), 4)),
              std::string::npos);
}

// The tag differs from the stored one only in its last byte, byte 13. The whole tag is still
// compared, so after the read (0xC0) no login request goes out.
TEST_F(HubPathTest, ATagThatDiffersInItsLastByteSendsNoLogin) {
    auto tag = security::MakePasswordTag(security::MakePasswordDigest("pw"));
    tag.back() ^= 0x01;
    EXPECT_EQ(security::HID_Login(letter, tag), 0);
    EXPECT_FALSE(machine->LoggedIn(key));
    EXPECT_EQ(HubRequestTypes(), std::vector<uint8_t>{0xC0});
    EXPECT_NE(Log().find("checkPasswd passwd fail!"), std::string::npos);
    EXPECT_NE(Log().find("HID_login check password fail!"), std::string::npos);
}

TEST_F(HubPathTest, RefusedRequestsAreFailures) {
    // A matching password and a refused login request: closed.
    machine->AddFault(FaultRule::ForHubDescriptor(0xC1));
    EXPECT_EQ(SecurityAreaLogin(security::MakePasswordDigest("pw"), letter), 0);
    EXPECT_FALSE(machine->LoggedIn(key));
    EXPECT_NE(Log().find(" *** ERROR *** Control Descriptor not returned. ErrorCode = "),
              std::string::npos);

    // A refused logout: the area may still be open, so the state reads as open.
    ASSERT_EQ(SecurityAreaLogin(security::MakePasswordDigest("pw"), letter), 1);
    machine->AddFault(FaultRule::ForHubDescriptor(0xC2));
    EXPECT_EQ(SecurityAreaLogin(security::LogoutValue(), letter), 1);
    EXPECT_NE(Log().find("HID_Logout fail"), std::string::npos);
    EXPECT_TRUE(machine->LoggedIn(key));

    // A refused security read: no hint, and the buffer holds no earlier text.
    machine->AddFault(FaultRule::ForHubDescriptor(0xC0));
    std::array<char, 17> hint{};
    hint.fill('x');
    EXPECT_EQ(GetPasswordHint(hint, letter), 0);
    EXPECT_EQ(hint[0], '\0');
}

// No port answers for 'W'. Each of the three calls therefore fails before any descriptor request
// is made, which is why the trace stays empty.
TEST_F(HubPathTest, NoPortForTheLetterFailsWithTheOpenLines) {
    const char nothing = 'W';
    EXPECT_EQ(security::HID_Login(nothing, security::MakePasswordTag(security::LogoutValue())), 0);
    EXPECT_NE(Log().find("HID_Login Create handle fail!"), std::string::npos);
    EXPECT_EQ(security::HID_Logout(nothing), 0);
    EXPECT_NE(Log().find("HID_Logout create file fail"), std::string::npos);
    std::array<char, 17> hint{};
    EXPECT_EQ(security::HID_GetHints(nothing, hint), 0);
    EXPECT_TRUE(HubRequestTypes().empty());
}

// A hub whose key answers a hint text that runs past 16 bytes.
class LongHintHub : public platform::DeviceHandle {
public:
    explicit LongHintHub(std::unique_ptr<platform::DeviceHandle> inner)
        : m_inner(std::move(inner)) {}
    std::optional<uint32_t> DeviceNumber() override { return m_inner->DeviceNumber(); }
    std::optional<uint8_t> HubPortCount() override { return m_inner->HubPortCount(); }
    std::optional<std::string> DriverKeyName(uint32_t port) override {
        return m_inner->DriverKeyName(port);
    }
    platform::UsbRequestOutcome DescriptorRequest(uint32_t port,
                                                  const platform::UsbSetupPacket& setup,
                                                  std::span<uint8_t> data) override {
        auto outcome = m_inner->DescriptorRequest(port, setup, data);
        // The size check keeps the 30-byte write, which ends at byte 46, inside the buffer.
        if (setup[3] == 0xC0 && data.size() >= 64) {
            std::memset(data.data() + 17, 'L', 30);
        }
        return outcome;
    }

private:
    std::unique_ptr<platform::DeviceHandle> m_inner;
};

// Every handle this opens comes back wrapped in a `LongHintHub`. A null from the inner `Open`
// stays null, so a failed open still fails.
class LongHintInterfaces : public platform::DeviceInterfaces {
public:
    // Only a reference to the inner interfaces is kept. They belong to the wrapped system, which
    // `LongHintSystem` holds for as long as this object lives.
    explicit LongHintInterfaces(platform::DeviceInterfaces& inner) : m_inner(inner) {}
    std::optional<std::string> InterfacePath(std::string_view guid, uint32_t index) override {
        return m_inner.InterfacePath(guid, index);
    }
    std::unique_ptr<platform::DeviceHandle> Open(std::string_view path,
                                                 platform::DeviceAccess access) override {
        auto handle = m_inner.Open(path, access);
        return handle ? std::make_unique<LongHintHub>(std::move(handle)) : nullptr;
    }

private:
    platform::DeviceInterfaces& m_inner;
};

// This system forwards everything to the simulated machine except the device interfaces, which it
// replaces with `LongHintInterfaces`.
class LongHintSystem : public ForwardingSystem {
public:
    explicit LongHintSystem(std::shared_ptr<platform::System> inner)
        : ForwardingSystem(std::move(inner)), m_interfaces(Inner().GetDeviceInterfaces()) {}
    platform::DeviceInterfaces& GetDeviceInterfaces() override { return m_interfaces; }

private:
    LongHintInterfaces m_interfaces;
};

// The wrapped system replaces the one installed in `SetUp`, and `TearDown` still uninstalls it.
// The 'x' fill shows that the terminator at `hint[16]` was written by the read.
TEST_F(HubPathTest, AHintLongerThanSixteenBytesIsCutAndTerminated) {
    platform::Install(std::make_shared<LongHintSystem>(machine));
    std::array<char, 17> hint{};
    hint.fill('x');
    EXPECT_EQ(GetPasswordHint(hint, letter), 1);
    EXPECT_EQ(std::string(hint.data()), std::string(16, 'L'));
    // A smaller buffer is filled to its size, terminator included.
    std::array<char, 5> small{};
    // A 5-byte buffer takes four 'L' bytes and then the terminator.
    EXPECT_EQ(security::HID_GetHints(letter, small), 1);
    EXPECT_STREQ(small.data(), "LLLL");
}

}  // namespace
}  // namespace quorvan::test
