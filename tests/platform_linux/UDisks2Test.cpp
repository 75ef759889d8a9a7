// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux backend without root, with udisks2 played by python-dbusmock on a private bus
// (udisks2_mock.py) and key A of the fake tree a simulated key: a login asks udisks2 to rescan
// the key, a repartition holds the key against automounting from its first pass to its last, and
// a mounted volume is offered for unmounting. Skipped where dbus-daemon or python-dbusmock is
// missing (`make deps` installs both).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SimKeyBridge.h"
#include "app/Keys.h"
#include "app/Repartition.h"
#include "platform/linux/UDisks2.h"

extern char** environ;

namespace quorvan::platform::linux_backend::testing {
namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";
const QString kService = QStringLiteral("org.freedesktop.UDisks2");

// A child process of the test, ended with it.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    // Starts argv; with `output`, the child's standard output is a pipe read from *output.
    bool Start(std::vector<std::string> args, const std::vector<std::string>& env, int* output) {
        int pipeFds[2] = {-1, -1};
        if (output != nullptr && ::pipe(pipeFds) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (output != nullptr) {
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
            posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        } else {
            // The mock logs every call there; the tests ask it over the bus instead.
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e) {
            envStrings.emplace_back(*e);
        }
        envStrings.insert(envStrings.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envStrings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const int spawned =
            posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (output != nullptr) {
            ::close(pipeFds[1]);
            *output = pipeFds[0];
        }
        if (spawned != 0) {
            m_pid = -1;
        }
        return m_pid > 0;
    }

    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

// Qt D-Bus wants an application object; one for the whole test program.
void EnsureApplication() {
    static int argc = 1;
    static std::array<char, 16> name{"test_udisks2"};
    static std::array<char*, 2> argv{name.data(), nullptr};
    static QCoreApplication application(argc, argv.data());
}

class UDisks2Test : public SimKeyBridge {
protected:
    void SetUp() override {
        EnsureApplication();
        if (::access(kDbusDaemon, X_OK) != 0) {
            GTEST_SKIP() << kDbusDaemon << " is missing (make deps installs dbus-daemon)";
        }
        if (std::system((std::string(kPython) + " -c 'import dbusmock' 2>/dev/null").c_str()) !=
            0) {
            GTEST_SKIP() << "python3-dbusmock is missing (make deps installs it)";
        }
        // A bus of this test's own: nothing on the machine's buses is touched.
        m_dir = std::filesystem::temp_directory_path() /
                ("quorvan-udisks2-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        const auto config = m_dir / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << m_dir.string()
            << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int output = -1;
        ASSERT_TRUE(m_bus.Start(
            {kDbusDaemon, "--config-file=" + config.string(), "--nofork", "--print-address"}, {},
            &output));
        std::string address;
        char c = 0;
        while (::read(output, &c, 1) == 1 && c != '\n') {
            address += c;
        }
        ::close(output);
        ASSERT_FALSE(address.empty());
        m_address = address;
    }

    void TearDown() override {
        SimKeyBridge::TearDown();
        system.reset();
        m_mock.Stop();
        m_bus.Stop();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Starts the mock with key A's nodes and the fake tree's mountinfo, and waits until it
    // owns the service's name on the bus.
    void StartMock() {
        const std::string parameters =
            R"({"devices": ["/dev/sr0", "/dev/sdb", "/dev/sdb1"], "mountinfo": ")" +
            (tree->Root() / "proc/self/mountinfo").string() + "\"}";
        const std::string mock = std::string(QUORVAN_TEST_DATA) + "/udisks2_mock.py";
        ASSERT_TRUE(m_mock.Start({kPython, "-m", "dbusmock", "--session", "--template", mock,
                                  "--parameters", parameters},
                                 {"DBUS_SESSION_BUS_ADDRESS=" + m_address}, nullptr));
        QDBusConnection bus = Bus();
        // The mock is a process of its own: its name shows up when it has started.
        for (int i = 0; i < 500 && !bus.interface()->isServiceRegistered(kService); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(bus.interface()->isServiceRegistered(kService));
    }

    // Key A, with the Linux system given udisks2 on the private bus.
    void MakeKeyWithUDisks2(bool loggedIn) {
        MakeKey(loggedIn);
        StartMock();
        auto disks = ConnectUDisks2(m_address);
        ASSERT_NE(disks, nullptr);
        system = std::make_shared<LinuxSystem>(kernel, std::move(disks));
        platform::Install(system);
        device::ResetLibraryState();
    }

    // A repartition of key A planned while its public volume is mounted, the offer to unmount it
    // answered `yes` or no.
    void OfferUnmount(bool yes) {
        MakeKeyWithUDisks2(false);
        tree->WriteFile("proc/self/mountinfo",
                        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                        "91 22 8:17 / /media/alice/KEY rw shared:40 - vfat /dev/sdb1 rw\n");
        app::Target target;
        ASSERT_TRUE(app::ResolveTarget('E', app::Access::Write, target).Ok());
        app::PlanRequest request;
        request.mode = 0;
        app::RepartitionPlan plan;
        const auto makePlan = [&] { return app::PlanRepartition(target, request, plan); };
        const app::Result busy = makePlan();
        ASSERT_EQ(busy.outcome, app::Outcome::Busy);

        std::string asked;
        const app::Result result = app::OfferUnmount(
            target, busy,
            [&](const std::string& question) {
                asked = question;
                return yes;
            },
            makePlan);
        EXPECT_NE(asked.find("/dev/sdb1 at /media/alice/KEY"), std::string::npos) << asked;
        EXPECT_EQ(Calls("/dev/sdb1", "Unmount"), yes ? 1 : 0);
        EXPECT_EQ(result.outcome, yes ? app::Outcome::Ok : app::Outcome::Busy) << result.message;
    }

    QDBusConnection Bus() {
        return QDBusConnection::connectToBus(
            QString::fromStdString(m_address),
            QStringLiteral("test:") + QString::fromStdString(m_address));
    }

    QDBusMessage MockCall(const QString& path, const QString& method,
                          const QList<QVariant>& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            kService, path, QStringLiteral("org.freedesktop.DBus.Mock"), method);
        call.setArguments(arguments);
        return Bus().call(call);
    }

    // How often the block object of the node was asked for the method.
    int Calls(const std::string& node, const char* method) {
        const QString path = QStringLiteral("/org/freedesktop/UDisks2/block_devices/") +
                             QString::fromStdString(std::filesystem::path(node).filename());
        const QDBusMessage reply =
            MockCall(path, QStringLiteral("GetMethodCalls"), {QString::fromLatin1(method)});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        const QDBusArgument calls = reply.arguments().value(0).value<QDBusArgument>();
        int count = 0;
        calls.beginArray();
        while (!calls.atEnd()) {
            calls.beginStructure();
            qulonglong time = 0;
            QVariantList args;
            calls >> time >> args;
            calls.endStructure();
            ++count;
        }
        calls.endArray();
        return count;
    }

    QStringList HeldNodes() {
        const QDBusMessage reply = MockCall(QStringLiteral("/org/freedesktop/UDisks2/Manager"),
                                            QStringLiteral("HeldNodes"));
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0).toStringList();
    }

    std::filesystem::path m_dir;
    std::string m_address;
    Child m_bus;
    Child m_mock;
};

TEST_F(UDisks2Test, ALoginAsksUDisks2ToRescanTheKey) {
    MakeKeyWithUDisks2(false);
    ASSERT_NE(system->GetSessionDisks(), nullptr);
    EXPECT_EQ(SecurityAreaLogin(password, 'E'), 1);
    // Both units of the key, and nothing through the kernel's own rescan (which needs root).
    EXPECT_EQ(Calls("/dev/sdb", "Rescan"), 1);
    EXPECT_EQ(Calls("/dev/sr0", "Rescan"), 1);
    for (const auto& [path, text] : kernel->writes) {
        EXPECT_EQ(path.find("rescan"), std::string::npos) << path;
    }
    EXPECT_EQ(system->TakeNotice(), std::nullopt);
}

TEST_F(UDisks2Test, ARepartitionHoldsAutomountOffFromTheFirstPassToTheLast) {
    MakeKeyWithUDisks2(false);
    app::Target target;
    ASSERT_TRUE(app::ResolveTarget('E', app::Access::Write, target).Ok());
    app::PlanRequest request;
    request.mode = 0;
    app::RepartitionPlan plan;
    ASSERT_TRUE(app::PlanRepartition(target, request, plan).Ok());
    EXPECT_TRUE(HeldNodes().isEmpty());

    std::vector<QStringList> heldDuringRun;
    const app::RepartitionRun run = app::RunRepartition(
        plan, kNoWindow, nullptr, nullptr,
        [&](const app::RepartitionProgress&) { heldDuringRun.push_back(HeldNodes()); });
    ASSERT_TRUE(run.result.Ok()) << run.result.message;
    ASSERT_FALSE(heldDuringRun.empty());
    for (const QStringList& held : heldDuringRun) {
        EXPECT_EQ(held, QStringList({"/dev/sdb", "/dev/sr0"}));
    }
    // Released when the run ends, before udisks2 is asked to read the key again.
    EXPECT_TRUE(HeldNodes().isEmpty());
    EXPECT_EQ(Calls("/dev/sdb", "OpenDevice"), 1);
    EXPECT_GE(Calls("/dev/sdb", "Rescan"), 1);
}

TEST_F(UDisks2Test, AMountedVolumeIsOfferedForUnmountingAndUnmountedOnYes) {
    OfferUnmount(true);
}

TEST_F(UDisks2Test, AMountedVolumeStaysMountedAndTheKeyBusyOnNo) {
    OfferUnmount(false);
}

TEST_F(UDisks2Test, WithoutUDisks2NothingIsOfferedAndTheKernelIsAskedDirectly) {
    MakeKey(false);
    EXPECT_EQ(ConnectUDisks2(m_address), nullptr);  // the bus is there, the service is not
    EXPECT_EQ(system->GetSessionDisks(), nullptr);
    EXPECT_EQ(SecurityAreaLogin(password, 'E'), 1);
    bool rescanned = false;
    for (const auto& [path, text] : kernel->writes) {
        rescanned = rescanned || path.find("sdb/device/rescan") != std::string::npos;
    }
    EXPECT_TRUE(rescanned);
}

}  // namespace
}  // namespace quorvan::platform::linux_backend::testing
