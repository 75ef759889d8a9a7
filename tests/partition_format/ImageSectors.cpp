// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImageSectors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace quorvan::partition::testing {

namespace {

// Truncates any existing file and then extends it with ftruncate to the requested size, so the
// image starts sparse and reads back as zeros; throws if either the open or the resize fails.
int OpenImage(const std::filesystem::path& path, uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        throw std::runtime_error("cannot create " + path.string());
    }
    return fd;
}

}  // namespace

ImageSectors::ImageSectors(std::filesystem::path areaImage, uint32_t areaSectors,
                           std::filesystem::path partitionImage, uint32_t partitionStart,
                           uint32_t partitionSectors)
    : m_areaSectors(areaSectors), m_partitionStart(partitionStart) {
    m_areaFd = OpenImage(areaImage, uint64_t{areaSectors} * kSectorSize);
    // The partition image is opened only when a path was given; otherwise m_partitionFd stays -1,
    // which turns off mirroring in Write and the close in the destructor.
    if (!partitionImage.empty()) {
        m_partitionFd = OpenImage(partitionImage, uint64_t{partitionSectors} * kSectorSize);
    }
}

ImageSectors::~ImageSectors() {
    ::close(m_areaFd);
    if (m_partitionFd >= 0) {
        ::close(m_partitionFd);
    }
}

bool ImageSectors::Write(uint32_t first, uint32_t count, std::span<const uint8_t> data) {
    // The command is recorded before any check, so rejected and failed writes also count, and
    // FailWrite's 1-based n matches the size after this push: FailWrite(3) fails the third Write
    // call, whatever its arguments.
    m_writes.push_back({first, count});
    // The bounds are summed in 64 bits, so first 0xFFFFFFFF with count 2 gives 4294967297 and is
    // refused instead of wrapping to 1.
    if (m_failWrites.count(m_writes.size()) != 0 || uint64_t{first} + count > m_areaSectors ||
        data.size() < uint64_t{count} * kSectorSize) {
        return false;
    }
    const size_t bytes = size_t{count} * kSectorSize;
    if (::pwrite(m_areaFd, data.data(), bytes, off_t{first} * kSectorSize) !=
        static_cast<ssize_t>(bytes)) {
        return false;
    }
    // The area file is written before the mirror, so a failed mirror write returns false with the
    // area already holding the data.
    if (m_partitionFd >= 0) {
        for (uint32_t i = 0; i < count; ++i) {
            // Only sectors at or past m_partitionStart are mirrored, shifted to the partition's
            // start: with first 100, count 4 and start 102, sectors 102 and 103 go to partition
            // sectors 0 and 1.
            if (first + i >= m_partitionStart) {
                if (::pwrite(m_partitionFd, data.data() + size_t{i} * kSectorSize, kSectorSize,
                             off_t{first + i - m_partitionStart} * kSectorSize) !=
                    static_cast<ssize_t>(kSectorSize)) {
                    return false;
                }
            }
        }
    }
    return true;
}

bool ImageSectors::Read(uint32_t first, uint32_t count, std::span<uint8_t> data) {
    // Reads are not recorded in m_writes and are never failed by FailWrite.
    if (uint64_t{first} + count > m_areaSectors || data.size() < uint64_t{count} * kSectorSize) {
        return false;
    }
    const size_t bytes = size_t{count} * kSectorSize;
    if (::pread(m_areaFd, data.data(), bytes, off_t{first} * kSectorSize) !=
        static_cast<ssize_t>(bytes)) {
        return false;
    }
    // Each byte is inverted in the caller's buffer only (0x00 becomes 0xFF); the image file keeps
    // the written bytes.
    if (m_garbleReads) {
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = static_cast<uint8_t>(~data[i]);
        }
    }
    return true;
}

uint64_t ImageSectors::SectorsWritten() const {
    uint64_t total = 0;
    // Sums the counts of every recorded command, including those that were refused or failed.
    for (const WriteCommand& w : m_writes) {
        total += w.count;
    }
    return total;
}

// Reads the area file directly, without recording, bounds checks or garbling; a short read returns
// an empty vector.
std::vector<uint8_t> ImageSectors::ReadArea(uint64_t sector, uint32_t count) const {
    std::vector<uint8_t> data(size_t{count} * kSectorSize);
    if (::pread(m_areaFd, data.data(), data.size(), static_cast<off_t>(sector * kSectorSize)) !=
        static_cast<ssize_t>(data.size())) {
        data.clear();
    }
    return data;
}

ToolResult RunTool(const std::string& commandLine) {
    ToolResult result{-1, {}};
    // Merges stderr into the captured output; the status is -1 when popen fails or the child did
    // not exit normally.
    const std::string line = commandLine + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        result.output.append(chunk, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string FsckFat() {
    for (const char* candidate : {"/usr/sbin/fsck.fat", "/sbin/fsck.fat"}) {
        if (std::filesystem::exists(candidate)) {
            return candidate;
        }
    }
    // When neither path exists, the bare name is left for the shell to find on PATH.
    return "fsck.fat";
}

ScratchDir::ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvan-format-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and then
    // holds the created name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a scratch directory");
    }
    m_path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace quorvan::partition::testing
