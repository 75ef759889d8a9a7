// SPDX-License-Identifier: GPL-3.0-or-later
// The small facilities: the debug switch, the account check, the device-change filter.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "FakeKernel.h"
#include "platform/linux/DeviceMonitor.h"
#include "platform/linux/LinuxSystem.h"

namespace quorvan::platform::linux_backend::testing {
namespace {

// The debug switch is read through the registry interface as a DWORD. The environment variable
// takes precedence over the config file, "yes" counts as 1, and file keys match without regard to
// case or surrounding spaces. Lines starting with # are ignored, the last matching line wins, and
// a missing value gives nullopt.
TEST(DebugSwitch, FromEnvironmentOrConfigFile) {
    struct Case {
        const char* what;
        std::optional<std::string> environment;
        std::optional<std::string> config;
        std::optional<uint32_t> expected;
    };
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, std::nullopt},
        {"environment on", "1", std::nullopt, 1},
        {"environment yes", "yes", std::nullopt, 1},
        {"environment off wins over the file", "0", "ShowDebugMsg=1\n", 0},
        {"file on", std::nullopt, "# quorvan settings\n  showdebugmsg = 1  \n", 1},
        {"file off", std::nullopt, "ShowDebugMsg=0\n", 0},
        {"file without the value", std::nullopt, "Other=1\n", std::nullopt},
        {"last line wins", std::nullopt, "ShowDebugMsg=1\nShowDebugMsg=0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds a fresh tree and kernel, so no environment or file carries over from
        // one case to the next.
        FakeTree tree;
        auto kernel = std::make_shared<FakeKernel>(tree.Root());
        if (c.environment) {
            kernel->environment["QUORVAN_DEBUG"] = *c.environment;
        }
        if (c.config) {
            // The path is relative to the fake tree's root.
            tree.WriteFile("etc/quorvan.conf", *c.config);
        }
        LinuxSystem system(kernel);
        Registry& registry = system.GetRegistry();
        EXPECT_EQ(
            registry.ReadDword(RegistryRoot::LocalMachine, "SOFTWARE\\SMISDK", "ShowDebugMsg"),
            c.expected);
        // The key path and value name also match when spelled in lower case.
        EXPECT_EQ(
            registry.ReadDword(RegistryRoot::LocalMachine, "software\\smisdk", "showdebugmsg"),
            c.expected);
    }
}

// Only that one value is answered: another root, key or value name, a string read and a subkey
// listing all give nullopt, even with the switch on.
TEST(DebugSwitch, NoOtherRegistryValues) {
    FakeTree tree;
    auto kernel = std::make_shared<FakeKernel>(tree.Root());
    kernel->environment["QUORVAN_DEBUG"] = "1";
    LinuxSystem system(kernel);
    Registry& registry = system.GetRegistry();
    EXPECT_EQ(registry.ReadDword(RegistryRoot::DynData, "SOFTWARE\\SMISDK", "ShowDebugMsg"),
              std::nullopt);
    EXPECT_EQ(registry.ReadDword(RegistryRoot::LocalMachine, "SOFTWARE\\Other", "ShowDebugMsg"),
              std::nullopt);
    EXPECT_EQ(registry.ReadDword(RegistryRoot::LocalMachine, "SOFTWARE\\SMISDK", "Other"),
              std::nullopt);
    EXPECT_EQ(registry.ReadString(RegistryRoot::LocalMachine, "SYSTEM\\MountedDevices", "x"),
              std::nullopt);
    EXPECT_EQ(registry.SubkeyName(RegistryRoot::DynData, "Config Manager\\Enum", 0), std::nullopt);
}

// Every sg node fails to open with EACCES, so the privilege check, which probes these nodes, finds
// no node the user may open.
class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        BuildStandardTree(tree);
        kernel = std::make_shared<FakeKernel>(tree.Root());
        for (const char* node : {"/dev/sg0", "/dev/sg1", "/dev/sg2", "/dev/sg3"}) {
            kernel->openErrors[node] = EACCES;
        }
        system = std::make_unique<LinuxSystem>(kernel);
    }

    FakeTree tree;
    std::shared_ptr<FakeKernel> kernel;
    std::unique_ptr<LinuxSystem> system;
};

TEST_F(AccountsTest, UserWithoutAccessToTheSgNodesIsNoAdministrator) {
    Accounts& accounts = system->GetAccounts();
    EXPECT_EQ(accounts.CurrentUserName(), "alice");
    EXPECT_EQ(accounts.PrivilegeLevel("alice"), kUserPrivUser);
    // Nothing is left open, even though every probe failed.
    EXPECT_TRUE(kernel->OpenPaths().empty());
}

TEST_F(AccountsTest, AccessToOneKeysSgNodeMakesAnAdministrator) {
    // Lifting the error on one node out of four is enough for admin.
    kernel->openErrors.erase("/dev/sg3");  // key B's node carries the uaccess tag
    EXPECT_EQ(system->GetAccounts().PrivilegeLevel("alice"), kUserPrivAdmin);
    EXPECT_TRUE(kernel->OpenPaths().empty());  // the probe closed what it opened
}

// Root counts as admin without probing any node; a name the tree has no account for gives nullopt.
TEST_F(AccountsTest, RootIsAdministratorAndUnknownUsersAreUnknown) {
    Accounts& accounts = system->GetAccounts();
    EXPECT_EQ(accounts.PrivilegeLevel("root"), kUserPrivAdmin);
    EXPECT_EQ(accounts.PrivilegeLevel("bob"), kUserPrivUser);
    EXPECT_EQ(accounts.PrivilegeLevel("mallory"), std::nullopt);

    // The current user name follows the effective uid: 0 gives root, and a uid with no account
    // gives nullopt.
    kernel->euid = 0;
    EXPECT_EQ(accounts.CurrentUserName(), "root");
    kernel->euid = 4242;
    EXPECT_EQ(accounts.CurrentUserName(), std::nullopt);
}

// With an empty tree there are no drives and no sg nodes, so the user stays an ordinary user, and
// the reported OS major version is 6.
TEST(AccountsWithoutKeys, OrdinaryUserIsNoAdministrator) {
    FakeTree tree;
    auto kernel = std::make_shared<FakeKernel>(tree.Root());
    LinuxSystem system(kernel);
    EXPECT_EQ(system.GetVolumes().LogicalDrives(), 0u);
    EXPECT_EQ(system.GetAccounts().PrivilegeLevel("alice"), kUserPrivUser);
    EXPECT_EQ(system.GetOsVersion().major, 6u);  // NT family, volume lock on every operation
}

// The cases show the rule. USB events count only for whole devices being added or removed, with
// bind ignored. sg add and remove count. Block events count only for whole disks, so partitions,
// loop and nvme devices are dropped, while a change on a kept disk counts like add and remove.
TEST(DeviceMonitorFilter, KeepsEventsThatChangeTheKeyList) {
    struct Case {
        const char* subsystem;
        const char* devtype;
        const char* sysname;
        const char* action;
        bool relevant;
    };
    for (const Case& c : {
             Case{"usb", "usb_device", "1-2", "add", true},
             Case{"usb", "usb_device", "1-2", "remove", true},
             Case{"usb", "usb_interface", "1-2:1.0", "add", false},
             Case{"usb", "usb_device", "1-2", "bind", false},
             Case{"scsi_generic", "", "sg2", "add", true},
             Case{"scsi_generic", "", "sg2", "remove", true},
             Case{"block", "disk", "sdb", "add", true},
             Case{"block", "disk", "sdb", "change", true},  // media change after a login
             Case{"block", "disk", "sr0", "remove", true},
             Case{"block", "partition", "sdb1", "add", false},
             Case{"block", "disk", "loop3", "change", false},
             Case{"block", "disk", "nvme0n1", "add", false},
         }) {
        SCOPED_TRACE(std::string(c.subsystem) + " " + c.sysname + " " + c.action);
        EXPECT_EQ(IsRelevantEvent(c.subsystem, c.devtype, c.sysname, c.action), c.relevant);
    }
}

}  // namespace
}  // namespace quorvan::platform::linux_backend::testing
