// SPDX-License-Identifier: GPL-3.0-or-later
// Sparse flash storage: 64 KiB chunks in a hash map, or a sparse file read and written with
// pread/pwrite (the file system allocates only the blocks that were written).
#include "platform/sim/SimFlash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/FileDescriptor.h"

namespace quorvan::sim::detail {
namespace {

// 64 KiB: one hidden-area command or ISO chunk at most, so most writes touch one chunk.
constexpr uint64_t kChunkSize = 64 * 1024;

// Keeps only the 64 KiB chunks that have held a nonzero byte. A chunk missing from the map reads
// as zeros, so a new store costs no memory whatever its size. One mutex guards the map for Read,
// Write and NextData.
class MemoryFlash : public FlashStore {
public:
    explicit MemoryFlash(uint64_t size) : m_size(size) {}

    // Walks the request one chunk at a time, each step taking at most the rest of the current
    // chunk. For example, offset 65530 and 10 bytes: chunk 0 gives 6 bytes from 65530, then chunk
    // 1 gives 4 bytes from 0. Bytes at or past the capacity read as zeros. Always returns true.
    bool Read(uint64_t offset, std::span<uint8_t> out) const override {
        std::lock_guard lock(m_mutex);
        size_t done = 0;
        while (done < out.size()) {
            const uint64_t pos = offset + done;
            const uint64_t index = pos / kChunkSize;
            const uint64_t within = pos % kChunkSize;
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(kChunkSize - within, out.size() - done));
            auto it = m_chunks.find(index);
            // A chunk may reach past m_size. Its bytes there were never written, so copying them
            // still yields zeros.
            if (it == m_chunks.end() || pos >= m_size) {
                std::fill_n(out.begin() + done, n, uint8_t{0});
            } else {
                std::copy_n(it->second.begin() + within, n, out.begin() + done);
            }
            done += n;
        }
        return true;
    }

    // Clips at the capacity. Bytes at or past m_size are dropped and true is still returned. Each
    // step also stops at m_size - pos, so no chunk byte past the capacity is ever set.
    bool Write(uint64_t offset, std::span<const uint8_t> data) override {
        std::lock_guard lock(m_mutex);
        size_t done = 0;
        while (done < data.size() && offset + done < m_size) {
            const uint64_t pos = offset + done;
            const uint64_t index = pos / kChunkSize;
            const uint64_t within = pos % kChunkSize;
            const size_t n = static_cast<size_t>(
                std::min<uint64_t>({kChunkSize - within, data.size() - done, m_size - pos}));
            auto it = m_chunks.find(index);
            if (it == m_chunks.end()) {
                const auto part = data.subspan(done, n);
                if (std::all_of(part.begin(), part.end(), [](uint8_t b) { return b == 0; })) {
                    done += n;  // zeros over an unwritten chunk change nothing
                    continue;
                }
                // A new chunk starts as 64 KiB of zeros, so its bytes outside the copied piece go
                // on reading as before.
                it = m_chunks.emplace(index, std::vector<uint8_t>(kChunkSize, 0)).first;
            }
            std::copy_n(data.begin() + done, n, it->second.begin() + within);
            done += n;
        }
        return true;
    }

    uint64_t Size() const override { return m_size; }

    // The lowest offset at or after `offset` whose chunk is allocated, or m_size when there is
    // none. An allocated chunk counts as data even if later overwritten with zeros. For example,
    // chunks 0 and 3 and offset 70000: chunk 0 ends at 65536 and is skipped, so the result is
    // 196608. The scan visits every chunk.
    uint64_t NextData(uint64_t offset) const override {
        std::lock_guard lock(m_mutex);
        uint64_t next = m_size;
        for (const auto& [index, chunk] : m_chunks) {
            const uint64_t start = index * kChunkSize;
            if (start + kChunkSize > offset) {
                next = std::min(next, std::max(start, offset));
            }
        }
        return next;
    }

private:
    // Mutable so that the const Read and NextData can lock it.
    mutable std::mutex m_mutex;
    uint64_t m_size;
    std::unordered_map<uint64_t, std::vector<uint8_t>> m_chunks;
};

using platform::FileDescriptor;

// Its capacity is fixed at construction. CreateFileFlash and OpenFileFlash hand it a file of
// exactly that length. pread and pwrite carry their own offsets, so calls share no file position.
class FileFlash : public FlashStore {
public:
    FileFlash(FileDescriptor fd, uint64_t size) : m_fd(std::move(fd)), m_size(size) {}

    bool Read(uint64_t offset, std::span<uint8_t> out) const override {
        // Only the bytes past the capacity are zeroed here; pread fills the rest.
        const uint64_t inside =
            offset < m_size ? std::min<uint64_t>(out.size(), m_size - offset) : 0;
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(inside), out.end(), uint8_t{0});
        size_t done = 0;
        // pread may return fewer bytes than asked, so the loop goes on from where it stopped.
        // EINTR retries the same piece.
        while (done < out.size() && offset + done < m_size) {
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>(out.size() - done, m_size - (offset + done)));
            const ssize_t n =
                ::pread(m_fd.Get(), out.data() + done, want, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                return false;  // the file was cut behind the key's back
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Clipped at the capacity like the memory store: bytes past m_size are dropped with true. A
    // short pwrite is continued with the rest.
    bool Write(uint64_t offset, std::span<const uint8_t> data) override {
        size_t done = 0;
        while (done < data.size() && offset + done < m_size) {
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>(data.size() - done, m_size - (offset + done)));
            const ssize_t n =
                ::pwrite(m_fd.Get(), data.data() + done, want, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;  // a full disk, a file-size limit, an I/O error
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    uint64_t Size() const override { return m_size; }

    // Asks the file system for the next byte that is not in a hole.
    uint64_t NextData(uint64_t offset) const override {
        if (offset >= m_size) {
            return m_size;
        }
        // The file system knows its holes; where it cannot tell, every offset may hold data.
        const off_t next = ::lseek(m_fd.Get(), static_cast<off_t>(offset), SEEK_DATA);
        if (next < 0) {
            // ENXIO means no data lies at or after offset. Any other error returns offset itself,
            // so the caller treats that offset as data.
            return errno == ENXIO ? m_size : offset;
        }
        // The file is m_size long, so this clamp only guards against a file that grew after it was
        // opened.
        return std::min<uint64_t>(static_cast<uint64_t>(next), m_size);
    }

private:
    FileDescriptor m_fd;
    uint64_t m_size;
};

}  // namespace

std::unique_ptr<FlashStore> MakeMemoryFlash(uint64_t size) {
    return std::make_unique<MemoryFlash>(size);
}

namespace {
// Writes "path: reason" into *error when an error string is given. It returns nullptr so that
// callers can return its result directly.
std::unique_ptr<FlashStore> Failed(const std::filesystem::path& file, const std::string& why,
                                   std::string* error) {
    if (error) {
        *error = file.string() + ": " + why;
    }
    return nullptr;
}
}  // namespace

std::unique_ptr<FlashStore> CreateFileFlash(const std::filesystem::path& file, uint64_t size,
                                            std::string* error) {
    // O_TRUNC empties any file already there, so the key's earlier contents are lost. The mode
    // matches kFileMode.
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        return Failed(file, std::strerror(errno), error);
    }
    // Extending with ftruncate leaves a hole: no blocks are allocated.
    if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
        return Failed(file, std::strerror(errno), error);
    }
    return std::make_unique<FileFlash>(std::move(fd), size);
}

// Accepts only a regular file of exactly `size` bytes. With that check, a read that reaches the
// end of the file early means the file was cut after it was opened.
std::unique_ptr<FlashStore> OpenFileFlash(const std::filesystem::path& file, uint64_t size,
                                          std::string* error) {
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.Valid()) {
        return Failed(file,
                      errno == ENOENT ? std::string("the key's flash file is missing")
                                      : std::string(std::strerror(errno)),
                      error);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        return Failed(file, std::strerror(errno), error);
    }
    if (!S_ISREG(st.st_mode)) {
        return Failed(file, "not a regular file", error);
    }
    // For example, a description of 1048576 bytes over a file of 4096 reports "has 4096 bytes, the
    // key's description says 1048576".
    if (static_cast<uint64_t>(st.st_size) != size) {
        return Failed(file,
                      "has " + std::to_string(st.st_size) + " bytes, the key's description says " +
                          std::to_string(size),
                      error);
    }
    return std::make_unique<FileFlash>(std::move(fd), size);
}

}  // namespace quorvan::sim::detail
