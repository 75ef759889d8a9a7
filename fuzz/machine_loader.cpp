// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated machine's loader on any machine.json: a machine with one key is made once in a
// temporary folder, then each input replaces its description and is loaded. Loading must end in
// a machine or an error text, never in a crash or an exception.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sim/SimMachine.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path dir;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "quorvan-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        dir = fs::path(pattern) / "machine";
        std::string error;
        auto machine = quorvan::sim::SimMachine::Create(dir, &error);
        quorvan::sim::KeyOptions options;
        options.sizeMb = 16;
        if (!machine || machine->AddKey(options, &error) != 0) {
            std::abort();
        }
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(dir.parent_path(), ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folder folder;
    {
        std::ofstream out(folder.dir / "machine.json", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string error;
    try {
        auto machine = quorvan::sim::SimMachine::Load(folder.dir, &error);
        if (!machine && error.empty()) {
            std::abort();  // a refusal must say why
        }
    } catch (...) {
        std::abort();  // nothing may escape the loader
    }
    return 0;
}
