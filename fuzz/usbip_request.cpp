// SPDX-License-Identifier: GPL-3.0-or-later
// The key emulator's USB/IP side on any byte stream from the host: headers, OUT data, control
// requests and Bulk-Only command blocks carrying SCSI commands to a simulated key. It must end
// (true or false) without crashing, whatever the stream holds.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <thread>

#include "MassStorageKey.h"
#include "UsbIp.h"
#include "platform/sim/SimMachine.h"

namespace {

using namespace quorvan;

std::shared_ptr<sim::SimMachine> Machine() {
    static const auto machine = [] {
        auto m = sim::SimMachine::CreateInMemory();
        sim::KeyOptions options;
        options.sizeMb = 64;
        // A CD-ROM unit (LUN 0) and a public disk (LUN 1), with a hidden area.
        options.layout = sim::LayoutRequest{2, 8, 52, 0, 4};
        std::string error;
        if (m->AddKey(options, &error) != 0) {
            std::abort();
        }
        return m;
    }();
    return machine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        std::abort();
    }
    // The whole stream goes in before the emulator starts (the inputs are far smaller than the
    // socket's buffer); the replies are drained on a thread of their own.
    if (!usbip_key::WriteExactly(fds[0], {data, size})) {
        std::abort();
    }
    ::shutdown(fds[0], SHUT_WR);
    std::thread drain([fd = fds[0]] {
        std::array<uint8_t, 65536> sink{};
        while (::read(fd, sink.data(), sink.size()) > 0) {
        }
    });
    {
        usbip_key::MassStorageKey key(Machine(), 0);
        usbip_key::Serve(fds[1], key);
    }
    ::close(fds[1]);
    drain.join();
    ::close(fds[0]);
    return 0;
}
