// SPDX-License-Identifier: GPL-3.0-or-later
// usbip-key: serves one key of a simulated machine as a USB device through the kernel's USB/IP
// virtual host controller, so that the real usb-storage, sd, sr and sg drivers bind to it.
//
//   usbip-key --sim DIR --key N [--port P] [--vhci SYSFS_DIR] [--verbose]
//
// Starting the program plugs the key in (its units are derived afresh from its layout, as on a
// real plug); it runs until the port is detached (echo P > SYSFS_DIR/detach) or it is killed.
// Every change the host makes is written back to the machine in DIR.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "MassStorageKey.h"
#include "UsbIp.h"
#include "platform/sim/SimMachine.h"

namespace {

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    void Reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = -1;
    }

private:
    int m_fd;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvan;
    CLI::App app{"usbip-key: serves a simulated key through the USB/IP virtual host controller"};
    std::string simDir;
    int keyIndex = 0;
    unsigned port = 0;
    std::string vhci = "/sys/devices/platform/vhci_hcd.0";
    bool verbose = false;
    app.add_option("--sim", simDir, "the simulated machine")->required()->type_name("DIR");
    app.add_option("--key", keyIndex, "index of the key to serve")->check(CLI::NonNegativeNumber);
    app.add_option("--port", port, "virtual host controller port (a high-speed one)")
        ->check(CLI::Range(0u, 255u));
    app.add_option("--vhci", vhci, "sysfs directory of the virtual host controller");
    app.add_flag("-v,--verbose", verbose, "print every command block");
    CLI11_PARSE(app, argc, argv);

    std::string error;
    auto machine = sim::SimMachine::Load(simDir, &error);
    if (!machine) {
        std::cerr << "usbip-key: cannot load the simulated machine in " << simDir << ": " << error
                  << '\n';
        return 1;
    }
    if (keyIndex >= machine->KeyCount()) {
        std::cerr << "usbip-key: the machine has no key " << keyIndex << '\n';
        return 1;
    }
    // Plugging in: a key still plugged from an earlier run is pulled first.
    const std::vector<char> letters = machine->LettersOf(keyIndex);
    if (!letters.empty()) {
        machine->Unplug(letters.front());
    }
    if (!machine->Plug(keyIndex)) {
        std::cerr << "usbip-key: cannot plug key " << keyIndex << " in\n";
        return 1;
    }

    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("usbip-key: socketpair");
        return 1;
    }
    Fd ours(pair[0]);
    Fd kernels(pair[1]);
    // devid: bus 1, device 2 as the remote side would number it; vhci only hands it back.
    constexpr unsigned kDevid = (1u << 16) | 2u;
    {
        std::ofstream attach(vhci + "/attach");
        attach << port << ' ' << kernels.Get() << ' ' << kDevid << ' ' << usbip_key::kSpeedHigh;
        attach.flush();
        if (!attach) {
            std::cerr << "usbip-key: cannot attach to " << vhci << "/attach (port " << port
                      << "): " << std::strerror(errno) << '\n';
            return 1;
        }
    }
    // The kernel holds its own reference to its end now.
    kernels.Reset();
    std::cerr << "usbip-key: key " << keyIndex << " attached at port " << port << '\n';

    usbip_key::MassStorageKey key(machine, keyIndex);
    key.SetVerbose(verbose);
    const bool clean = usbip_key::Serve(ours.Get(), key);
    std::cerr << "usbip-key: key " << keyIndex << (clean ? " detached\n" : " connection broken\n");
    return clean ? 0 : 1;
}
