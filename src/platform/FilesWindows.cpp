// SPDX-License-Identifier: GPL-3.0-or-later
// Files.h on Windows: the C runtime's descriptors over handles made with CreateFileW, so that
// every file opens in binary mode, shares reading, writing and deletion with other handles (a
// machine's files are replaced while another process has them open) and locks with LockFileEx.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: winioctl.h needs its types.
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/Files.h"

namespace quorvan::platform {
namespace {

// The nearest errno for the last Win32 error, so callers report it through strerror.
void SetErrnoFromLastError() {
    // Call this right after the failing Win32 call, before any other Win32 call can replace
    // GetLastError. Every error not listed here becomes EIO, so callers always get some errno to
    // report.
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
            errno = EACCES;
            break;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EBUSY;
            break;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
            errno = EINVAL;
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            errno = ENOMEM;
            break;
        default:
            errno = EIO;
            break;
    }
}

// _get_osfhandle returns the handle the C runtime keeps for a descriptor, or INVALID_HANDLE_VALUE
// when the descriptor is not open, which InfoOf checks for.
HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Hands a handle to the C runtime; closes it when that fails.
FileDescriptor Adopt(HANDLE handle, int flags) {
    // Callers pass CreateFileW's result straight in, so the last error here still belongs to that
    // failed call.
    if (handle == INVALID_HANDLE_VALUE) {
        SetErrnoFromLastError();
        return FileDescriptor();
    }
    // After this succeeds the descriptor owns the handle: closing the descriptor closes the
    // handle, which must never be closed on its own as well. _O_BINARY turns off the runtime's
    // CR/LF translation.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
    // On failure the runtime has not taken the handle, so it is closed here, and errno reports
    // EMFILE, the runtime's error for running out of descriptors.
    if (fd < 0) {
        CloseHandle(handle);
        errno = EMFILE;
    }
    return FileDescriptor(fd);
}

// Every CreateFileW in this file passes these, so opening never fails because another handle has
// the file open for reading, writing or deletion.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Locks reach far past any data, so that a lock never stands in the way of reading or writing
// the file's own bytes (Windows refuses I/O in a range another handle has locked).
constexpr DWORD kLockOffsetHigh = 0x40000000;

}  // namespace

FileDescriptor OpenFile(const std::filesystem::path& path, FileAccess access, FileCreation creation,
                        uint32_t) {
    DWORD desired = 0;
    // _O_NOINHERIT matches the FALSE bInheritHandle below: neither the descriptor nor its handle
    // passes to child processes.
    int flags = _O_NOINHERIT;
    switch (access) {
        case FileAccess::Read:
            desired = GENERIC_READ;
            flags |= _O_RDONLY;
            break;
        case FileAccess::Write:
            desired = GENERIC_WRITE;
            flags |= _O_WRONLY;
            break;
        case FileAccess::ReadWrite:
            desired = GENERIC_READ | GENERIC_WRITE;
            flags |= _O_RDWR;
            break;
    }
    // Existing fails when the file is absent, Create opens or makes it and keeps its bytes, and
    // Truncate empties it or makes it.
    DWORD disposition = OPEN_EXISTING;
    switch (creation) {
        case FileCreation::Existing:
            break;
        case FileCreation::Create:
            disposition = OPEN_ALWAYS;
            break;
        case FileCreation::Truncate:
            disposition = CREATE_ALWAYS;
            break;
        case FileCreation::Append:
            // Only appending: the system puts every write at the end in one piece.
            disposition = OPEN_ALWAYS;
            // This replaces the rights chosen by the access switch, so Append always yields a
            // write-only handle. The GENERIC_* rights include SYNCHRONIZE, which synchronous I/O
            // on a handle needs, so it is added back here by hand.
            desired = FILE_APPEND_DATA | SYNCHRONIZE;
            flags |= _O_APPEND;
            break;
    }
    // A null security descriptor gives the new file the default security.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    return Adopt(CreateFileW(path.wstring().c_str(), desired, kShareAll, &attributes, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr),
                 flags);
}

// _dup duplicates the handle behind `fd` into a new descriptor; it returns -1 and sets errno on
// failure.
FileDescriptor Duplicate(int fd) {
    return FileDescriptor(_dup(fd));
}

FileDescriptor OpenTemporaryFile(const std::filesystem::path& folder) {
    // With a unique value of 0, GetTempFileNameW creates an empty file under a new name made from
    // the prefix and a number, and returns 0 on failure. CreateFileW then reopens that same file.
    wchar_t name[MAX_PATH + 1];
    if (GetTempFileNameW(folder.wstring().c_str(), L"qvn", 0, name) == 0) {
        SetErrnoFromLastError();
        return FileDescriptor();
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    // FILE_FLAG_DELETE_ON_CLOSE removes the file once its last handle closes, duplicates included,
    // so no name is left behind.
    return Adopt(
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, kShareAll, &attributes, CREATE_ALWAYS,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr),
        _O_RDWR | _O_NOINHERIT);
}

FileDescriptor CreatePrivateFileBeside(const std::filesystem::path& path,
                                       std::filesystem::path& made) {
    // A new file takes its folder's access rules; CREATE_NEW never opens someone else's file.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        // For example, a tick count of 5000, process 4 and attempt 0 give (5000 + 31676 + 0) %
        // 1000000 = 36676, so the name is "<path>.partial-36676". Each attempt adds 1, and the
        // tick count may move on as well.
        const std::filesystem::path name =
            path.wstring() + L".partial-" +
            std::to_wstring((GetTickCount64() + GetCurrentProcessId() * 7919ULL + attempt) %
                            1000000);
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        const HANDLE handle =
            CreateFileW(name.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                        &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a name clash tries another name. Every other failure goes to Adopt, which sets
        // errno and returns an invalid descriptor.
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
            continue;
        }
        FileDescriptor fd = Adopt(handle, _O_RDWR | _O_NOINHERIT);
        if (fd.Valid()) {
            // `made` is set only when a file was created and is otherwise left as the caller
            // passed it. Nothing here removes the file, so the caller must rename or delete it.
            made = name;
        }
        return fd;
    }
    // This is reached only after 100 names in a row already existed.
    errno = EEXIST;
    return FileDescriptor();
}

int64_t ReadAt(int fd, std::span<uint8_t> out, uint64_t offset) {
    // On a handle opened without FILE_FLAG_OVERLAPPED, the OVERLAPPED structure only supplies the
    // offset, and the call blocks until done. Windows also moves the file pointer past the bytes
    // read, so Position changes too. For example, offset 0x100000010 splits into Offset 0x10 and
    // OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    // At most 1 GiB per call keeps the count inside a DWORD. For example, a 3 GiB span reads at
    // most 1073741824 bytes, and the caller asks again for the rest.
    const auto length = static_cast<DWORD>(std::min<size_t>(out.size(), 1U << 30));
    if (!ReadFile(HandleOf(fd), out.data(), length, &done, &at)) {
        // A synchronous read at or past the end fails with ERROR_HANDLE_EOF. Returning 0 here
        // makes it look like end of file from pread.
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        SetErrnoFromLastError();
        return -1;
    }
    // `done` may be less than the length asked for.
    return done;
}

int64_t WriteAt(int fd, std::span<const uint8_t> data, uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    // The same 1 GiB cap as ReadAt. A short count means the caller writes the rest in another
    // call.
    const auto length = static_cast<DWORD>(std::min<size_t>(data.size(), 1U << 30));
    if (!WriteFile(HandleOf(fd), data.data(), length, &done, &at)) {
        SetErrnoFromLastError();
        return -1;
    }
    return done;
}

int64_t ReadSome(int fd, std::span<uint8_t> out) {
    // _read takes an unsigned count, so the same 1 GiB cap applies. It returns -1 with errno set
    // on failure and 0 at end of file.
    const auto length = static_cast<unsigned>(std::min<size_t>(out.size(), 1U << 30));
    return _read(fd, out.data(), length);
}

int64_t WriteSome(int fd, std::span<const uint8_t> data) {
    const auto length = static_cast<unsigned>(std::min<size_t>(data.size(), 1U << 30));
    return _write(fd, data.data(), length);
}

int64_t SeekTo(int fd, uint64_t offset) {
    // Returns the new position, or -1 with errno set.
    return _lseeki64(fd, static_cast<int64_t>(offset), SEEK_SET);
}

int64_t Position(int fd) {
    // A move of 0 from the current position reports where the descriptor stands without moving it.
    return _lseeki64(fd, 0, SEEK_CUR);
}

std::optional<FileInfo> InfoOf(int fd) {
    const HANDLE handle = HandleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return std::nullopt;
    }
    FileInfo info;
    // Disk covers both files and directories. Pipe covers anonymous pipes, named pipes and
    // sockets. For pipes and devices, size keeps FileInfo's default.
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION about{};
            if (!GetFileInformationByHandle(handle, &about)) {
                SetErrnoFromLastError();
                return std::nullopt;
            }
            info.kind = (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                            ? FileKind::Directory
                            : FileKind::Regular;
            // For example, a high part of 1 and a low part of 16 give 4294967312 bytes.
            info.size = (uint64_t{about.nFileSizeHigh} << 32) | about.nFileSizeLow;
            break;
        }
        case FILE_TYPE_PIPE:
            info.kind = FileKind::Fifo;
            break;
        default:
            info.kind = FileKind::Device;  // a console, a printer port
            break;
    }
    return info;
}

std::optional<FileInfo> InfoOf(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA about{};
    // The path is read without opening a handle.
    if (!GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &about)) {
        SetErrnoFromLastError();
        return std::nullopt;
    }
    FileInfo info;
    if ((about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info.kind = FileKind::Directory;
    } else if ((about.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ||
               path.wstring().starts_with(L"\\\\.\\")) {
        info.kind = FileKind::Device;
    } else {
        // Only the size is set, so kind keeps FileInfo's default.
        info.size = (uint64_t{about.nFileSizeHigh} << 32) | about.nFileSizeLow;
    }
    return info;
}

// No permission bits are applied: the mode is ignored and the call reports success.
bool SetMode(int, uint32_t) {
    return true;
}

uint32_t DefaultFileMode() {
    return 0;
}

bool SyncFile(int fd) {
    // FlushFileBuffers writes the file's cached data and metadata to the device.
    if (!FlushFileBuffers(HandleOf(fd))) {
        SetErrnoFromLastError();
        return false;
    }
    return true;
}

bool SetFileLength(int fd, uint64_t size) {
    // Sparse first, so that growing the file allocates nothing (as on Linux); a file system
    // without sparse files (FAT) allocates the whole length instead.
    DWORD returned = 0;
    // The result is ignored, so a failure to mark the file sparse never stops the length from
    // being set.
    DeviceIoControl(HandleOf(fd), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    FILE_END_OF_FILE_INFO end{};
    // The new end of file may shrink or grow the file; 0 empties it.
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof end)) {
        SetErrnoFromLastError();
        return false;
    }
    return true;
}

std::optional<uint64_t> NextDataOffset(int fd, uint64_t offset) {
    // The first allocated range from `offset` to the end of the file; where the file system
    // cannot tell, every offset may hold data.
    const HANDLE handle = HandleOf(fd);
    LARGE_INTEGER size{};
    // An offset at or past the end, or a size that cannot be read, means no data follows.
    if (!GetFileSizeEx(handle, &size) || static_cast<uint64_t>(size.QuadPart) <= offset) {
        return std::nullopt;
    }
    FILE_ALLOCATED_RANGE_BUFFER query{};
    query.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    // The query covers [offset, end). For example, offset 4096 in a 65536-byte file asks about
    // 61440 bytes.
    query.Length.QuadPart = size.QuadPart - static_cast<LONGLONG>(offset);
    FILE_ALLOCATED_RANGE_BUFFER range{};
    DWORD returned = 0;
    // The output holds one range. ERROR_MORE_DATA still fills in the first range, which is all
    // this needs. Any other failure returns `offset`, treating it as data.
    if (!DeviceIoControl(handle, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range,
                         sizeof range, &returned, nullptr) &&
        GetLastError() != ERROR_MORE_DATA) {
        return offset;
    }
    // With no allocated range, nothing is returned.
    if (returned < sizeof range) {
        return std::nullopt;  // no allocated range: only holes follow
    }
    // Allocation is tracked in clusters, so the first range can start before `offset`. For
    // example, a range starting at 0 with offset 100 gives 100.
    return std::max<uint64_t>(offset, static_cast<uint64_t>(range.FileOffset.QuadPart));
}

bool LockFile(int fd, bool wait) {
    OVERLAPPED at{};
    // OffsetHigh 0x40000000 puts the one locked byte at 2^62. The lock is exclusive, and without
    // `wait` it fails at once instead of blocking.
    at.OffsetHigh = kLockOffsetHigh;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(HandleOf(fd), flags, 0, 1, 0, &at)) {
        // Both errors mean another handle holds the lock, and both are reported as EWOULDBLOCK.
        if (GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING) {
            errno = EWOULDBLOCK;
        } else {
            SetErrnoFromLastError();
        }
        return false;
    }
    return true;
}

void UnlockFile(int fd) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    // The range must match the locked byte exactly. The result is ignored, and closing the handle
    // also releases the lock.
    UnlockFileEx(HandleOf(fd), 0, 1, 0, &at);
}

bool RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // MOVEFILE_REPLACE_EXISTING overwrites `to`, and MOVEFILE_WRITE_THROUGH returns only once the
    // move is on disk. Without MOVEFILE_COPY_ALLOWED, a move to another volume fails.
    if (!MoveFileExW(from.wstring().c_str(), to.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        SetErrnoFromLastError();
        return false;
    }
    return true;
}

bool IsTerminal(int fd) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on console handles, so files, pipes and NUL give false.
    return GetConsoleMode(HandleOf(fd), &mode) != 0;
}

FileDescriptor OpenPrivateOutput(const std::string& path, bool& created) {
    // This is reset first so it is false on every failure path.
    created = false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    const std::wstring name = std::filesystem::path(path).wstring();
    // A new file takes the rules of its folder (a user's own folders are private to that user).
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, &attributes,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The first call created the file. When it fails for any reason other than existence, its
    // error is still the last one when Adopt reports it.
    if (handle != INVALID_HANDLE_VALUE) {
        created = true;
    } else if (GetLastError() == ERROR_FILE_EXISTS) {
        // The existing file is opened with its bytes kept. If it vanished meanwhile, this call
        // fails and Adopt reports why.
        handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, &attributes,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return Adopt(handle, _O_RDWR | _O_NOINHERIT);
}

bool WritePrivateOutput(const std::string& path, std::string_view bytes) {
    bool created = false;
    const FileDescriptor file = OpenPrivateOutput(path, created);
    // Cutting the length to 0 discards any old bytes before the new ones are written.
    if (!file.Valid() || !SetFileLength(file.Get(), 0)) {
        return false;
    }
    auto data = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    while (!data.empty()) {
        const int64_t n = WriteSome(file.Get(), data);
        // A count of 0 would loop forever, so it counts as a failure.
        if (n <= 0) {
            return false;
        }
        data = data.subspan(static_cast<size_t>(n));
    }
    // A device such as NUL cannot be flushed.
    return SyncFile(file.Get()) || GetFileType(HandleOf(file.Get())) != FILE_TYPE_DISK;
}

namespace {

// The volume and file index of what `handle` names; false when it cannot tell.
bool Identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& about) {
    // An invalid handle is refused without calling the system.
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &about) != 0;
}

bool Identity(const std::string& path, BY_HANDLE_FILE_INFORMATION& about) {
    // Access 0 is enough to read file information, and FILE_FLAG_BACKUP_SEMANTICS lets directories
    // open too. The handle is closed right after.
    const HANDLE handle = CreateFileW(std::filesystem::path(path).wstring().c_str(), 0, kShareAll,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const bool known = Identity(handle, about);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    return known;
}

bool Same(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    // A volume serial number plus a 64-bit file index name one file, so hard links and differently
    // spelled paths to it compare equal.
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

bool SameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    // A path that cannot be opened makes the answer false, so a missing file is never the same as
    // anything.
    return Identity(a, first) && Identity(b, second) && Same(first, second);
}

bool SameFile(int fd, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    // This needs `fd` to be open and `path` to open, and is otherwise false.
    return Identity(HandleOf(fd), first) && Identity(path, second) && Same(first, second);
}

std::filesystem::path UserStateFolder() {
    // The user's local application data, which roams with no profile; a relative value counts
    // for nothing, as on POSIX systems.
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    // An unset variable gives an empty path.
    if (local == nullptr) {
        return {};
    }
    std::filesystem::path folder(local);
    // A relative value also gives an empty path.
    return folder.is_absolute() ? folder : std::filesystem::path();
}

}  // namespace quorvan::platform
