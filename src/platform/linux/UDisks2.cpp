// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/UDisks2.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QVariantMap>

#include <array>
#include <optional>

namespace quorvan::platform::linux_backend {
namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kManagerPath = QStringLiteral("/org/freedesktop/UDisks2/Manager");
const QString kManager = QStringLiteral("org.freedesktop.UDisks2.Manager");
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString kFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Whether the service is there is known at once; a call that polkit may answer by asking the
// user for a password waits for the user.
constexpr int kProbeTimeoutMs = 5000;
// Two minutes, to leave time for a polkit password prompt.
constexpr int kCallTimeoutMs = 120000;

// Formats the reply as "errorName: errorMessage".
std::string ErrorOf(const QDBusMessage& reply) {
    return (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString();
}

// Owns the application object if it created one. m_application is declared before m_bus, so it is
// destroyed after the connection.
class UDisks2Service : public DiskService {
public:
    UDisks2Service(std::unique_ptr<QCoreApplication> application, QDBusConnection bus)
        : m_application(std::move(application)), m_bus(std::move(bus)) {}

    bool Rescan(const std::string& node, std::string& error) override {
        const auto path = BlockObject(node, error);
        // Each call first resolves the device node to its udisks2 object path and then passes an
        // empty options map.
        return path && Call(*path, kBlock, QStringLiteral("Rescan"), {QVariantMap()}, error);
    }

    bool Unmount(const std::string& node, std::string& error) override {
        const auto path = BlockObject(node, error);
        return path && Call(*path, kFilesystem, QStringLiteral("Unmount"), {QVariantMap()}, error);
    }

    FileDescriptor OpenExclusive(const std::string& node, std::string& error) override {
        const auto path = BlockObject(node, error);
        if (!path) {
            return FileDescriptor();
        }
        // The open flags travel in the options map; "r" asks for read-only access.
        const QVariantMap options{{QStringLiteral("flags"), int{O_EXCL | O_CLOEXEC}}};
        QDBusMessage reply;
        if (!Call(*path, kBlock, QStringLiteral("OpenDevice"), {QStringLiteral("r"), options},
                  error, &reply)) {
            return FileDescriptor();
        }
        // The reply's first argument carries the descriptor.
        const auto descriptor = reply.arguments().value(0).value<QDBusUnixFileDescriptor>();
        if (!descriptor.isValid()) {
            error = "udisks2 gave no file descriptor for " + node;
            return FileDescriptor();
        }
        // The message's descriptor is closed with it: keep a copy of our own.
        return FileDescriptor(::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    }

private:
    // Blocks for up to kCallTimeoutMs. Any reply other than a method return, such as an error or a
    // timeout, fails with `error` set. `replyOut` is written only on success.
    bool Call(const QString& path, const QString& interface, const QString& method,
              const QList<QVariant>& arguments, std::string& error,
              QDBusMessage* replyOut = nullptr) {
        QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
        message.setArguments(arguments);
        // Polkit may ask the user to authenticate (an administrator's password for a key
        // another seat uses, say).
        message.setInteractiveAuthorizationAllowed(true);
        const QDBusMessage reply = m_bus.call(message, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            error = ErrorOf(reply);
            return false;
        }
        if (replyOut != nullptr) {
            *replyOut = reply;
        }
        return true;
    }

    // The block object of a device node (Manager.ResolveDevice).
    std::optional<QString> BlockObject(const std::string& node, std::string& error) {
        QDBusMessage reply;
        const QVariantMap devspec{{QStringLiteral("path"), QString::fromStdString(node)}};
        if (!Call(kManagerPath, kManager, QStringLiteral("ResolveDevice"), {devspec, QVariantMap()},
                  error, &reply)) {
            return std::nullopt;
        }
        QList<QDBusObjectPath> paths;
        const QVariant first = reply.arguments().value(0);
        // Qt D-Bus may hand the array over still marshalled as a QDBusArgument, or already
        // converted, so both forms are accepted.
        if (first.canConvert<QDBusArgument>()) {
            first.value<QDBusArgument>() >> paths;
        } else {
            paths = first.value<QList<QDBusObjectPath>>();
        }
        if (paths.isEmpty()) {
            error = "udisks2 does not know " + node;
            return std::nullopt;
        }
        return paths.front().path();
    }

    std::unique_ptr<QCoreApplication> m_application;
    QDBusConnection m_bus;
};

// Qt D-Bus wants an application object; the command-line tool has none of its own.
std::unique_ptr<QCoreApplication> ApplicationIfNone() {
    // If an application object already exists, nothing is created and the service owns none.
    if (QCoreApplication::instance() != nullptr) {
        return nullptr;
    }
    // These are static because QCoreApplication keeps argc and argv, so they must outlive it.
    static int argc = 1;
    static std::array<char, 8> name{"quorvan"};
    static std::array<char*, 2> argv{name.data(), nullptr};
    return std::make_unique<QCoreApplication>(argc, argv.data());
}

}  // namespace

std::unique_ptr<DiskService> ConnectUDisks2(const std::string& busAddress) {
    auto application = ApplicationIfNone();
    std::optional<QDBusConnection> bus;
    // An empty address selects the system bus.
    if (busAddress.empty()) {
        bus = QDBusConnection::systemBus();
    } else {
        // Qt names each connection; one per bus address (which names a bus once).
        const QString address = QString::fromStdString(busAddress);
        bus = QDBusConnection::connectToBus(address, QStringLiteral("quorvan:") + address);
    }
    // If the bus is not connected, the function returns nullptr, and any application object
    // created above is destroyed with it.
    if (!bus->isConnected()) {
        return nullptr;
    }
    // The service answers (or is started) when its version can be read.
    QDBusMessage probe =
        QDBusMessage::createMethodCall(kService, kManagerPath, kProperties, QStringLiteral("Get"));
    probe.setArguments({kManager, QStringLiteral("Version")});
    // The probe uses the shorter five-second timeout. A failed probe means no service, so the
    // function returns nullptr.
    if (bus->call(probe, QDBus::Block, kProbeTimeoutMs).type() != QDBusMessage::ReplyMessage) {
        return nullptr;
    }
    return std::make_unique<UDisks2Service>(std::move(application), *bus);
}

}  // namespace quorvan::platform::linux_backend
