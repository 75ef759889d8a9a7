// SPDX-License-Identifier: GPL-3.0-or-later
// The partition page's checks before an ISO load, as one library-side helper that the desktop
// page and the command-line tool both use: the partition mode, the CD-ROM area's size, the image
// file and its size, and the unit the image will go to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "areas/IsoLoader.h"

namespace quorvan::areas {

enum class IsoCheck : uint8_t {
    Ok,
    ModeUnsupported,  // "当前分区模式不支持此操作!"
    CdromEmpty,       // "CDROM容量为0!"
    PathTooLong,      // more than 259 characters
    FileInUse,        // "当前镜像文件正在被另一个程序使用!"
    BadPath,          // "错误的镜像文件路径!"
    SizeUnknown,      // the file opened but its size could not be read
    TooLarge,         // "镜像文件大小超过当前CDROM区容量!"
    NoCdromUnit,      // the key shows no CD-ROM unit to write to
};

struct IsoCheckResult {
    IsoCheck check = IsoCheck::Ok;
    std::string message;  // the text to show; empty for Ok
    // Beside BadPath for a path that names no regular file, what it names ("X is a FIFO, not a
    // file"); empty otherwise.
    std::string detail;
    int32_t mode = 0;
    uint32_t cdromSectors = 0;  // 512-byte sectors
    uint64_t imageBytes = 0;
    CdromUnit unit;  // filled once the other checks passed
};

// Runs the checks in the page's order for the key behind letter and the image at path. The size
// check is exact: the image's bytes rounded up to whole 2048-byte blocks must fit in the CD-ROM
// area. A path that names a directory, FIFO, socket or device is refused before anything opens
// it (a FIFO would block the open); a file is opened for reading (never created) to see that it
// can be read, and closed again.
IsoCheckResult CheckIsoLoad(char letter, std::string_view path);

// The text of a check; empty for Ok.
std::string IsoCheckMessage(IsoCheck check);

}  // namespace quorvan::areas
