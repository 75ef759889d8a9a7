// SPDX-License-Identifier: GPL-3.0-or-later
// The registry, the account, the system's version, the shell and the debugger output.
#include <gtest/gtest.h>

#include "FakeWin32.h"
#include "platform/windows/WindowsSystem.h"

#include <shlobj.h>

namespace quorvan::platform::windows_backend::testing {
namespace {

// Lays out the string's UTF-16 code units as raw registry bytes, with the terminating null only
// when asked, since values can be stored either way: L"1" terminated is two wchar_t, four bytes
// where wchar_t is two bytes.
std::vector<uint8_t> WideBytes(const std::wstring& text, bool terminated) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.c_str());
    return {bytes, bytes + (text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t)};
}

// Each test gets a new fake and a backend built over it; the test keeps its own shared pointer so
// it can script the fake before a call and inspect what was recorded afterwards.
class FacilitiesTest : public ::testing::Test {
protected:
    void SetUp() override { system = std::make_unique<WindowsSystem>(api); }

    std::shared_ptr<FakeWin32> api = std::make_shared<FakeWin32>();
    std::unique_ptr<WindowsSystem> system;
};

TEST_F(FacilitiesTest, RegistryReadsValuesOfTheirType) {
    const DWORD one = 1;
    const auto* oneBytes = reinterpret_cast<const uint8_t*>(&one);
    api->registry[L"SOFTWARE\\SMISDK"] = {
        {L"ShowDebugMsg", {REG_DWORD, {oneBytes, oneBytes + 4}}},
        {L"Text", {REG_SZ, WideBytes(L"1", true)}},
    };
    const std::wstring usb = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_090C&PID_1000\\AA01";
    api->registry[usb] = {
        // One stored with its terminator, one without: both read the same.
        {L"Driver", {REG_SZ, WideBytes(L"{36fc9e60-c465-11cf-8056-444553540000}\\0012", true)}},
        {L"ParentIdPrefix", {REG_SZ, WideBytes(L"7&2a2f3c2&0", false)}},
    };
    api->registry[L"SYSTEM\\MountedDevices"] = {
        {L"\\DosDevices\\F:", {REG_BINARY, WideBytes(L"_??_USBSTOR#Disk", false)}}};
    // These three keys hold no values and exist only so SubkeyName has something to enumerate.
    api->registry[L"SYSTEM\\CurrentControlSet\\Enum\\USB"] = {};
    api->registry[L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_090C&PID_1000"] = {};
    api->registry[L"SYSTEM\\CurrentControlSet\\Enum\\USB\\ROOT_HUB30"] = {};

    auto& registry = system->GetRegistry();
    const auto hklm = RegistryRoot::LocalMachine;
    EXPECT_EQ(registry.ReadDword(hklm, "SOFTWARE\\SMISDK", "ShowDebugMsg"), 1u);
    // A value of the wrong type reads as absent rather than being converted; the ReadString check
    // on a DWORD further down does the same the other way round.
    EXPECT_EQ(registry.ReadDword(hklm, "SOFTWARE\\SMISDK", "Text"), std::nullopt);  // a text
    EXPECT_EQ(registry.ReadDword(hklm, "SOFTWARE\\SMISDK", "Missing"), std::nullopt);
    EXPECT_EQ(registry.ReadDword(hklm, "SOFTWARE\\Other", "ShowDebugMsg"), std::nullopt);
    // The library writes device keys with a closing backslash.
    const std::string key = Narrow(usb) + "\\";
    EXPECT_EQ(registry.ReadString(hklm, key, "Driver"),
              "{36fc9e60-c465-11cf-8056-444553540000}\\0012");
    EXPECT_EQ(registry.ReadString(hklm, key, "ParentIdPrefix"), "7&2a2f3c2&0");
    EXPECT_EQ(registry.ReadString(hklm, "SOFTWARE\\SMISDK", "ShowDebugMsg"), std::nullopt);
    // The fake matches stored paths exactly apart from case, so these succeed only if the backend
    // drops the closing backslash before opening the key.
    EXPECT_TRUE(registry.KeyExists(hklm, key));
    EXPECT_TRUE(registry.KeyExists(hklm, "SYSTEM\\MountedDevices\\"));
    EXPECT_FALSE(registry.KeyExists(hklm, "SYSTEM\\Nothing"));
    EXPECT_EQ(registry.ReadBinary(hklm, "SYSTEM\\MountedDevices\\", "\\DosDevices\\F:"),
              WideBytes(L"_??_USBSTOR#Disk", false));
    EXPECT_EQ(registry.ReadBinary(hklm, "SYSTEM\\MountedDevices\\", "\\DosDevices\\G:"),
              std::nullopt);
    // Subkeys come back in the fake's map order, where ROOT_HUB30 sorts before VID_090C&PID_1000;
    // the AA01 key is two levels down and is not counted, so index 2 is past the end.
    EXPECT_EQ(registry.SubkeyName(hklm, "SYSTEM\\CurrentControlSet\\Enum\\USB", 0), "ROOT_HUB30");
    EXPECT_EQ(registry.SubkeyName(hklm, "SYSTEM\\CurrentControlSet\\Enum\\USB", 1),
              "VID_090C&PID_1000");
    EXPECT_EQ(registry.SubkeyName(hklm, "SYSTEM\\CurrentControlSet\\Enum\\USB", 2), std::nullopt);
    // Windows 4.x's dynamic root is not there on this system.
    EXPECT_FALSE(registry.KeyExists(RegistryRoot::DynData, "Config Manager\\Enum"));
    // Every key opened for reading only, and closed again.
    EXPECT_EQ(api->openKeys, 0);
    // The fake refuses any open that asks for write rights, so the reads succeeding above show
    // read-only access; the first recorded open shows the path passed without the root.
    EXPECT_EQ(api->openedKeys.front(), L"SOFTWARE\\SMISDK");
}

TEST_F(FacilitiesTest, AdministratorIsMembershipOfTheAdministratorsGroup) {
    auto& accounts = system->GetAccounts();
    EXPECT_EQ(accounts.CurrentUserName(), "alice");
    struct Case {
        bool member;
        bool fails;
        std::optional<int> level;
    };
    const Case cases[] = {
        {true, false, kUserPrivAdmin}, {false, false, kUserPrivUser}, {true, true, std::nullopt}};
    for (const Case& c : cases) {
        api->administrator = c.member;
        api->tokenCallFails = c.fails;
        EXPECT_EQ(accounts.PrivilegeLevel("alice"), c.level);
    }
    // The process's token, and S-1-5-32-544: revision 1, two subauthorities, NT authority 5,
    // the built-in domain 32, the Administrators alias 544.
    ASSERT_EQ(api->membershipSids.size(), 3u);
    EXPECT_EQ(api->membershipTokens[0], nullptr);
    EXPECT_EQ(api->membershipSids[0],
              (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}));
    // Only the process's own account can be asked.
    EXPECT_EQ(accounts.PrivilegeLevel("bob"), std::nullopt);
    // The count is unchanged, so another user's name is refused without any membership check.
    EXPECT_EQ(api->membershipSids.size(), 3u);
}

TEST_F(FacilitiesTest, VersionsAboveSixReadAsSixPointTwo) {
    struct Case {
        DWORD major, minor;
        bool fails;
        uint32_t wantMajor, wantMinor;
    };
    // Versions up to 6.x pass through, 6.3 included; a major version above 6 reads as 6.2, and so
    // does a failed version query.
    const Case cases[] = {{5, 1, false, 5, 1},
                          {6, 1, false, 6, 1},
                          {6, 3, false, 6, 3},
                          {10, 0, false, 6, 2},
                          {10, 0, true, 6, 2}};
    for (const Case& c : cases) {
        api->versionMajor = c.major;
        api->versionMinor = c.minor;
        api->failVersion = c.fails;
        const OsVersion version = system->GetOsVersion();
        EXPECT_EQ(version.major, c.wantMajor) << c.major << "." << c.minor;
        EXPECT_EQ(version.minor, c.wantMinor) << c.major << "." << c.minor;
    }
}

// The refresh is posted to every Explorer window, never sent: a hung Explorer cannot hold the
// program up.
TEST_F(FacilitiesTest, ShellIsToldAndExplorerWindowsArePosted) {
    api->explorerWindows = {reinterpret_cast<HWND>(0x10), reinterpret_cast<HWND>(0x20)};
    system->GetShell().NotifyMediaChanged('F');
    system->GetShell().RefreshExplorer();
    // Three notes in order: the media change for F: is a removal followed by an insertion naming
    // the drive's root, then the refresh adds one all-events note carrying an ID list instead of a
    // path.
    ASSERT_EQ(api->shellNotes.size(), 3u);
    EXPECT_EQ(api->shellNotes[0].event, SHCNE_MEDIAREMOVED);
    EXPECT_EQ(api->shellNotes[1].event, SHCNE_MEDIAINSERTED);
    EXPECT_EQ(api->shellNotes[1].flags, static_cast<UINT>(SHCNF_PATHW));
    EXPECT_EQ(api->shellNotes[1].path, L"F:\\");
    EXPECT_EQ(api->shellNotes[2].event, SHCNE_ALLEVENTS);
    EXPECT_EQ(api->shellNotes[2].flags, static_cast<UINT>(SHCNF_IDLIST));
    ASSERT_EQ(api->posted.size(), 2u);
    // One post per Explorer window, in the order the fake's window search hands them out.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(api->posted[i].window, api->explorerWindows[i]);
        EXPECT_EQ(api->posted[i].message, static_cast<UINT>(WM_COMMAND));
        EXPECT_EQ(api->posted[i].wParam, 0x1A220u);
        EXPECT_EQ(api->posted[i].lParam, 0);
    }
}

TEST_F(FacilitiesTest, ClockAndDebuggerOutput) {
    system->GetClock().Sleep(150);
    EXPECT_EQ(api->sleeps, std::vector<DWORD>{150});
    // The fake's tick count is fixed at 1000, so this shows the value passes through unscaled.
    EXPECT_EQ(system->GetClock().NowMilliseconds(), 1000u);
    // Narrow text with non-ASCII characters must reach the debugger as the same characters in wide
    // form, line ending kept.
    system->GetDebugOutput().Write("登录 ok\r\n");
    ASSERT_EQ(api->debugOutput.size(), 1u);
    EXPECT_EQ(api->debugOutput[0], L"登录 ok\r\n");
    EXPECT_EQ(system->GetWin4x().LoadAspi(), nullptr);
    EXPECT_EQ(system->GetWin4x().OpenVwin32(), nullptr);
}

}  // namespace
}  // namespace quorvan::platform::windows_backend::testing
