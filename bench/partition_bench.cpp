// SPDX-License-Identifier: GPL-3.0-or-later
// A repartition of a 4 GiB and a 32 GiB simulated key (the partition page's two passes, into
// mode 0) against mkfs.fat formatting an image file of the same size, in one run: wall time, and
// the bytes each writes. The simulated clock makes the library's fixed pauses cost nothing, so
// the times compare the work itself. mkfs.fat's bytes are the image's allocated blocks.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "device/DiskInfo.h"
#include "library/Operations.h"
#include "platform/sim/SimMachine.h"

namespace {

using namespace quorvan;

// With 512-byte sectors, 2048 of them make one MiB, so the 4096 argument becomes 8,388,608 sectors
// and 32768 becomes 67,108,864.
constexpr uint32_t kSectorsPerMb = 2048;

// Adds up the lengths of the traced commands that carried data out to the key. It only sees what
// was traced since the last ClearTrace, so the count covers just the repartition.
uint64_t BytesWritten(const sim::SimMachine& machine) {
    uint64_t bytes = 0;
    for (const sim::TraceEntry& t : machine.Trace()) {
        if (t.kind == sim::TraceEntry::Kind::Command &&
            t.direction == platform::DataDirection::Out) {
            bytes += t.length;
        }
    }
    return bytes;
}

// Each iteration builds a new in-memory machine while the timer is paused. Only the two
// SetDiskCurrentMode passes are timed.
void BM_Repartition(benchmark::State& state) {
    const auto sizeMb = static_cast<uint32_t>(state.range(0));
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto machine = sim::SimMachine::CreateInMemory();
        platform::Install(machine);
        // The library is reset after the new machine is installed, so each iteration starts it
        // against this machine.
        device::ResetLibraryState();
        sim::KeyOptions options;
        options.model = "3257EN";
        options.sizeMb = sizeMb;
        std::string error;
        const int key = machine->AddKey(options, &error);
        const char letter = machine->LettersOf(key).front();
        // Clearing the trace here keeps the key's creation out of the byte count.
        machine->ClearTrace();
        state.ResumeTiming();
        // The first pass is given the key's whole size in sectors (4096 MB gives 8,388,608). The
        // second pass is given zeros. Each must return kSetModeOk.
        const int32_t first =
            SetDiskCurrentMode(0, 0, sizeMb * kSectorsPerMb, 0, 5, letter, platform::kNoWindow);
        const int32_t second = SetDiskCurrentMode(0, 0, 0, 0, 0, letter, platform::kNoWindow);
        state.PauseTiming();
        // A failed pass marks the run as skipped, but the loop still records the bytes and
        // detaches the machine.
        if (first != kSetModeOk || second != kSetModeOk) {
            state.SkipWithError("the repartition failed");
        }
        // Each iteration overwrites the figure, so the counter reports the last iteration.
        bytes = BytesWritten(*machine);
        // The machine is detached before it goes out of scope, and the next iteration installs its
        // own.
        platform::Install(nullptr);
        state.ResumeTiming();
    }
    state.counters["bytes_written"] = static_cast<double>(bytes);
}
// A fixed three iterations: each one builds a whole simulated key.
BENCHMARK(BM_Repartition)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond)->Iterations(3);

// Takes the first of the usual absolute paths that exists. Otherwise it returns the bare name,
// which the shell then looks up in PATH.
std::string MkfsFat() {
    for (const char* candidate : {"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"}) {
        if (std::filesystem::exists(candidate)) {
            return candidate;
        }
    }
    return "mkfs.fat";
}

void BM_MkfsFat(benchmark::State& state) {
    // For 4096 MB this is 4096 × 2048 × 512 = 4,294,967,296 bytes.
    const uint64_t bytesTotal = uint64_t(state.range(0)) * kSectorsPerMb * 512;
    const std::filesystem::path image =
        std::filesystem::temp_directory_path() / ("quorvan-bench-" + std::to_string(getpid()));
    // -F 32 -s 64 asks mkfs.fat for FAT32 with 64 sectors per cluster. Its output is thrown away
    // so it does not mix with the benchmark's report.
    const std::string command = MkfsFat() + " -F 32 -s 64 " + image.string() + " >/dev/null";
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The image is re-made empty and then extended each time. On file systems with holes it
        // starts with almost no blocks, so the blocks counted afterwards are the ones mkfs.fat
        // wrote.
        std::filesystem::remove(image);
        {
            std::FILE* file = std::fopen(image.c_str(), "w");
            std::fclose(file);
        }
        std::filesystem::resize_file(image, bytesTotal);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("mkfs.fat failed");
        }
        state.PauseTiming();
        struct stat info {};
        ::stat(image.c_str(), &info);
        // st_blocks counts in 512-byte units, so this is the space the image occupies, not its
        // length.
        bytes = uint64_t(info.st_blocks) * 512;
        state.ResumeTiming();
    }
    // The image is removed once, after the last iteration.
    std::filesystem::remove(image);
    state.counters["bytes_written"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MkfsFat)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
