// SPDX-License-Identifier: GPL-3.0-or-later
// Controller blocks of any content: the status decoder on blocks given directly, and the status
// query and CID read of the library against a simulated key whose blocks hold the input. Neither
// may crash or read outside a block, whatever the layout fields say.
#include <array>
#include <cstdlib>
#include <memory>

#include "FuzzInput.h"
#include "device/ControllerBlocks.h"
#include "device/Library.h"
#include "library/Operations.h"
#include "partition/PartitionInfo.h"
#include "platform/sim/SimMachine.h"

namespace {

using namespace quorvan;

const char* const kModels[] = {"SM3252", "SM3255", "3255AB", "3257EN", "3267AB"};

// One machine per model, made once: re-made per input it would dominate the time.
std::shared_ptr<sim::SimMachine> MachineFor(size_t model) {
    static std::array<std::shared_ptr<sim::SimMachine>, std::size(kModels)> machines;
    if (!machines[model]) {
        machines[model] = sim::SimMachine::CreateInMemory();
        sim::KeyOptions options;
        options.model = kModels[model];
        options.sizeMb = 64;
        std::string error;
        if (machines[model]->AddKey(options, &error) != 0) {
            std::abort();
        }
    }
    return machines[model];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const auto chipType = static_cast<int>(input.Take<uint8_t>() % 32);
    const bool is3252DG = (input.Take<uint8_t>() & 1) != 0;
    const auto model = input.Take<uint8_t>() % std::size(kModels);
    std::array<uint8_t, partition::kStatusCidBytes> cid{};
    std::array<uint8_t, partition::kStatusWproBytes> wpro{};
    std::array<uint8_t, partition::kStatusParBytes> par{};
    std::array<uint8_t, partition::kStatusFlashBytes> flash{};
    for (const std::span<uint8_t> block : {std::span<uint8_t>(cid), std::span<uint8_t>(wpro),
                                           std::span<uint8_t>(par), std::span<uint8_t>(flash)}) {
        const auto bytes = input.TakeBytes(block.size());
        std::copy(bytes.begin(), bytes.end(), block.begin());
    }
    partition::DecodePartitionStatus(chipType, is3252DG, cid, wpro, par, flash);

    // The same blocks as the simulated key holds them, through the library's own reads.
    const auto machine = MachineFor(model);
    machine->WriteBlock(0, sim::Block::Cid, cid);
    machine->WriteBlock(0, sim::Block::Wpro, wpro);
    machine->WriteBlock(0, sim::Block::Par, par);
    machine->WriteBlock(0, sim::Block::Flash, flash);
    machine->ClearTrace();
    platform::Install(machine);
    device::ResetLibraryState();
    const char letter = machine->LettersOf(0).front();
    uint32_t total = 0, publicArea = 0, security = 0, cdrom = 0, hidden = 0;
    uint8_t writeProtect = 0;
    GetPartitionInfo(&total, &publicArea, &security, &cdrom, &hidden, &writeProtect, letter);
    {
        device::ScopedSMIDisk disk(letter);
        std::array<uint8_t, device::kCidImageBytes> image{};
        if (disk.IsOpen()) {
            device::DoReadCID(disk.Info(), image);
        }
    }
    platform::Install(nullptr);
    return 0;
}
