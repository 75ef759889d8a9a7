// SPDX-License-Identifier: GPL-3.0-or-later
// Test seams for the formatter: a SectorDevice that lays the sectors into sparse image files
// (the whole area, and the partition alone for fsck.fat), counts every command, and fails or
// garbles chosen ones; and a small runner for the file-system tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "partition/SectorIo.h"

namespace quorvan::partition::testing {

struct WriteCommand {
    uint32_t first;
    uint32_t count;
};

class ImageSectors : public SectorDevice {
public:
    // The area image holds `areaSectors` sectors; when `partitionStart` is not 0, every sector
    // from there on is mirrored into the partition image (size `partitionSectors`).
    ImageSectors(std::filesystem::path areaImage, uint32_t areaSectors,
                 std::filesystem::path partitionImage = {}, uint32_t partitionStart = 0,
                 uint32_t partitionSectors = 0);
    ~ImageSectors() override;

    bool Write(uint32_t first, uint32_t count, std::span<const uint8_t> data) override;
    bool Read(uint32_t first, uint32_t count, std::span<uint8_t> data) override;

    // Commands so far (a Write call is one command here).
    const std::vector<WriteCommand>& Writes() const { return m_writes; }
    uint64_t SectorsWritten() const;
    // The n-th write (1-based) fails without writing anything.
    void FailWrite(size_t n) { m_failWrites.insert(n); }
    // Every read returns inverted bytes.
    void GarbleReads(bool garble) { m_garbleReads = garble; }
    std::vector<uint8_t> ReadArea(uint64_t sector, uint32_t count) const;

private:
    int m_areaFd = -1;
    int m_partitionFd = -1;
    uint32_t m_areaSectors;
    uint32_t m_partitionStart;
    std::vector<WriteCommand> m_writes;
    std::set<size_t> m_failWrites;
    bool m_garbleReads = false;
};

struct ToolResult {
    int status;
    std::string output;
};
// Runs a shell command line, returning its exit status and its merged output.
ToolResult RunTool(const std::string& commandLine);
// fsck.fat from dosfstools (in /usr/sbin, which may not be on PATH).
std::string FsckFat();
// A fresh, empty directory for one test's files, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace quorvan::partition::testing
