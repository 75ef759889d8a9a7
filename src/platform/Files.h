// SPDX-License-Identifier: GPL-3.0-or-later
// Files the way the tools use them, on POSIX systems and on Windows alike: opening, positional
// reads and writes, sizes, holes, whole-file locks, replacing one file by another, temporary
// files; the outputs the programs write for the user, private to that user, and the check that
// an output never overwrites an input. Everything works on the C library's int descriptors
// (FileDescriptor owns one), so standard input and output take part like any other file. A failing
// call returns -1, false or an invalid descriptor and leaves the reason in errno (strerror names
// it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace quorvan::platform {

enum class FileAccess : uint8_t { Read, Write, ReadWrite };

enum class FileCreation : uint8_t {
    Existing,  // the file must exist
    Create,    // opened when it exists, made empty when not
    Truncate,  // made empty either way
    Append,    // made when missing; every write goes to the end in one piece
};

// Opens in binary mode, not inherited by programs this one starts. A file made here gets `mode`
// less the umask on POSIX systems, the folder's permissions on Windows.
FileDescriptor OpenFile(const std::filesystem::path& path, FileAccess access,
                        FileCreation creation = FileCreation::Existing, uint32_t mode = 0666);

// A second descriptor for the same open file (sharing its position).
FileDescriptor Duplicate(int fd);

// An unnamed read-write file in `folder` that vanishes when closed (for copies of a pipe).
FileDescriptor OpenTemporaryFile(const std::filesystem::path& folder);

// A new file beside `path` (its name is `path` plus a suffix), readable by its owner only, and
// its name: where a complete output is built before it replaces `path`.
FileDescriptor CreatePrivateFileBeside(const std::filesystem::path& path,
                                       std::filesystem::path& made);

// Reads or writes at an offset without moving the file's position; bytes done (0 at the end of
// the file for a read), -1 on an error. An interrupted call is retried.
int64_t ReadAt(int fd, std::span<uint8_t> out, uint64_t offset);
int64_t WriteAt(int fd, std::span<const uint8_t> data, uint64_t offset);
// One read or write at the file's position, as the system allows; -1 on an error.
int64_t ReadSome(int fd, std::span<uint8_t> out);
int64_t WriteSome(int fd, std::span<const uint8_t> data);
// The file's position: moved to `offset`, or told. -1 on an error.
int64_t SeekTo(int fd, uint64_t offset);
int64_t Position(int fd);

enum class FileKind : uint8_t { Regular, Directory, Fifo, Socket, Device };

struct FileInfo {
    FileKind kind = FileKind::Regular;
    uint64_t size = 0;
    uint32_t mode = 0;  // POSIX permission bits; 0 on Windows
};

// What the open file or the named one (links followed) is; nullopt on an error.
std::optional<FileInfo> InfoOf(int fd);
std::optional<FileInfo> InfoOf(const std::filesystem::path& path);
// Gives the file's permission bits to `fd` (POSIX; nothing on Windows, where a file takes its
// folder's).
bool SetMode(int fd, uint32_t mode);
// The permission bits a new file gets when made with 0666 (0 on Windows).
uint32_t DefaultFileMode();

// Writes what the system holds of the file through to the disk.
bool SyncFile(int fd);

// Grows (leaving a hole where the file system can) or cuts the file to `size` bytes.
bool SetFileLength(int fd, uint64_t size);
// The first offset at or after `offset` that may hold data: `offset` where the system cannot
// tell, nullopt where only holes follow.
std::optional<uint64_t> NextDataOffset(int fd, uint64_t offset);

// Locks the whole file against other descriptors, in this process or another; waits when
// `wait`, else fails at once (errno EWOULDBLOCK) while another holds it. Released by
// UnlockFile or by closing the descriptor.
bool LockFile(int fd, bool wait);
void UnlockFile(int fd);

// Renames `from` to `to`, replacing a file `to` that exists, in one step.
bool RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Where this user's programs keep what must outlive a run: $XDG_STATE_HOME, else ~/.local/state on
// POSIX systems (absolute paths only); %LOCALAPPDATA% on Windows. Empty when the environment
// names none.
std::filesystem::path UserStateFolder();

// Whether the descriptor is a terminal (a console on Windows).
bool IsTerminal(int fd);

// Opens the output file at `path` for writing, creating it when it is missing. A new file is this
// user's alone (0600 whatever the umask; on Windows the user's folder's rules); an existing file
// keeps its mode and its contents (truncate it when writing). `created` tells which. Invalid on
// failure, with errno set.
FileDescriptor OpenPrivateOutput(const std::string& path, bool& created);

// Writes `bytes` as the whole content of the output file at `path`, opened as OpenPrivateOutput
// opens it. false, with errno set, when it cannot.
bool WritePrivateOutput(const std::string& path, std::string_view bytes);

// Whether two paths name the same file (the same device and inode, or volume and file index on
// Windows: through a hard link or a symbolic link too). A path that does not exist names no file
// yet: false.
bool SameFile(const std::string& a, const std::string& b);
// Whether the open file `fd` (an input, standard input too) is the file at `path`.
bool SameFile(int fd, const std::string& path);

}  // namespace quorvan::platform
