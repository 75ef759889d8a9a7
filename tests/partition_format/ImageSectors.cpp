// SPDX-License-Identifier: GPL-3.0-or-later
#include "ImageSectors.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

#include "platform/Files.h"

namespace quorvan::partition::testing {

namespace {

platform::FileDescriptor OpenImage(const std::filesystem::path& path, uint64_t bytes) {
    platform::FileDescriptor fd =
        platform::OpenFile(path, platform::FileAccess::ReadWrite, platform::FileCreation::Truncate);
    if (!fd.Valid() || !platform::SetFileLength(fd.Get(), bytes)) {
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
    if (!partitionImage.empty()) {
        m_partitionFd = OpenImage(partitionImage, uint64_t{partitionSectors} * kSectorSize);
    }
}

ImageSectors::~ImageSectors() = default;

bool ImageSectors::Write(uint32_t first, uint32_t count, std::span<const uint8_t> data) {
    m_writes.push_back({first, count});
    if (m_failWrites.count(m_writes.size()) != 0 || uint64_t{first} + count > m_areaSectors ||
        data.size() < uint64_t{count} * kSectorSize) {
        return false;
    }
    const size_t bytes = size_t{count} * kSectorSize;
    if (platform::WriteAt(m_areaFd.Get(), data.first(bytes), uint64_t{first} * kSectorSize) !=
        static_cast<int64_t>(bytes)) {
        return false;
    }
    if (m_partitionFd.Valid()) {
        for (uint32_t i = 0; i < count; ++i) {
            if (first + i >= m_partitionStart) {
                platform::WriteAt(m_partitionFd.Get(),
                                  data.subspan(size_t{i} * kSectorSize, kSectorSize),
                                  uint64_t{first + i - m_partitionStart} * kSectorSize);
            }
        }
    }
    return true;
}

bool ImageSectors::Read(uint32_t first, uint32_t count, std::span<uint8_t> data) {
    if (uint64_t{first} + count > m_areaSectors || data.size() < uint64_t{count} * kSectorSize) {
        return false;
    }
    const size_t bytes = size_t{count} * kSectorSize;
    if (platform::ReadAt(m_areaFd.Get(), data.first(bytes), uint64_t{first} * kSectorSize) !=
        static_cast<int64_t>(bytes)) {
        return false;
    }
    if (m_garbleReads) {
        for (size_t i = 0; i < bytes; ++i) {
            data[i] = static_cast<uint8_t>(~data[i]);
        }
    }
    return true;
}

uint64_t ImageSectors::SectorsWritten() const {
    uint64_t total = 0;
    for (const WriteCommand& w : m_writes) {
        total += w.count;
    }
    return total;
}

std::vector<uint8_t> ImageSectors::ReadArea(uint64_t sector, uint32_t count) const {
    std::vector<uint8_t> data(size_t{count} * kSectorSize);
    if (platform::ReadAt(m_areaFd.Get(), data, sector * kSectorSize) !=
        static_cast<int64_t>(data.size())) {
        data.clear();
    }
    return data;
}

ToolResult RunTool(const std::string& commandLine) {
    ToolResult result{-1, {}};
    const std::string line = commandLine + " 2>&1";
#ifdef _WIN32
    FILE* pipe = ::_popen(line.c_str(), "rb");
#else
    FILE* pipe = ::popen(line.c_str(), "r");
#endif
    if (pipe == nullptr) {
        return result;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        result.output.append(chunk, n);
    }
#ifdef _WIN32
    result.status = ::_pclose(pipe);
#else
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return result;
}

std::string FsckFat() {
    for (const char* candidate : {"/usr/sbin/fsck.fat", "/sbin/fsck.fat"}) {
        if (std::filesystem::exists(candidate)) {
            return candidate;
        }
    }
    return "fsck.fat";
}

ScratchDir::ScratchDir() {
    // A random name made with create_directory, which fails rather than reuse a folder.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("quorvan-format-" + std::to_string(random()));
        if (std::filesystem::create_directory(path)) {
            m_path = path;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace quorvan::partition::testing
