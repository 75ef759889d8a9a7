// SPDX-License-Identifier: GPL-3.0-or-later
// The fixture of the areas tests: a fresh simulated machine per test, with the library's state
// reset and posted window messages recorded, and a temporary folder for image files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "areas/IsoLoader.h"
#include "device/DiskInfo.h"
#include "platform/RecordingWindows.h"
#include "platform/sim/SimMachine.h"

namespace quorvan::areas::test {

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        m_path = std::filesystem::temp_directory_path() /
                 ("quorvan-areas-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Bytes that differ from sector to sector and from a zeroed flash: no two 512-byte sectors of a
// pattern of a few MB are alike, so a byte that lands in the wrong place shows.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 generator(seed);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(generator() | 1);  // never 0
    }
    return bytes;
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AreasTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_machine = sim::SimMachine::CreateInMemory();
        platform::Install(m_machine);
        device::ResetLibraryState();
        m_windows = std::make_shared<platform::RecordingWindows>();
        m_machine->SetWindows(m_windows);
    }

    void TearDown() override {
        // No worker may outlive the machine it talks to.
        WaitForIsoLoads();
        platform::Install(nullptr);
    }

    // A 16 MB key: a layout with its own CD-ROM, public and security sizes; the hidden area
    // takes what they leave.
    int AddKey(int mode, uint32_t cdromMb, uint32_t publicMb, uint32_t securityMb = 0,
               uint32_t sizeMb = 16) {
        sim::KeyOptions options;
        options.sizeMb = sizeMb;
        options.layout = sim::LayoutRequest{mode, cdromMb, publicMb, securityMb, std::nullopt};
        std::string error;
        const int key = m_machine->AddKey(options, &error);
        EXPECT_GE(key, 0) << error;
        return key;
    }

    // The key's unit letter of the given kind (0 when it shows none).
    char UnitOf(int key, sim::UnitKind kind) const {
        for (char letter : m_machine->LettersOf(key)) {
            if (m_machine->UnitKindAt(letter) == kind) {
                return letter;
            }
        }
        return 0;
    }

    // Commands in the trace whose opcode is `opcode`, in order.
    std::vector<sim::TraceEntry> Commands(uint8_t opcode) const {
        std::vector<sim::TraceEntry> found;
        for (const auto& entry : m_machine->Trace()) {
            if (entry.kind == sim::TraceEntry::Kind::Command && entry.cdb[0] == opcode) {
                found.push_back(entry);
            }
        }
        return found;
    }

    std::vector<platform::PostedMessage> Messages() const { return m_windows->Messages(); }

    std::shared_ptr<sim::SimMachine> m_machine;
    std::shared_ptr<platform::RecordingWindows> m_windows;
};

// A fault rule that matches every command with this opcode (and, when given, this 32-bit value
// in bytes 2 to 5) on its nth match.
inline sim::FaultRule RuleFor(
    uint8_t opcode, uint32_t nth,
    sim::FaultRule::Action action = sim::FaultRule::Action::CheckCondition,
    std::optional<uint32_t> address = std::nullopt) {
    sim::FaultRule rule;
    rule.pattern[0] = opcode;
    rule.mask[0] = 0xFF;
    if (address) {
        for (int i = 0; i < 4; ++i) {
            rule.pattern[2 + i] = static_cast<uint8_t>(*address >> (24 - 8 * i));
            rule.mask[2 + i] = 0xFF;
        }
    }
    rule.nth = nth;
    rule.action = action;
    return rule;
}

}  // namespace quorvan::areas::test
