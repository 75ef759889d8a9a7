// CheckIsoLoad: the page's steps before LoadIsoImage, with the exact size comparison.
#include "areas/IsoChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "library/Modes.h"
#include "library/Operations.h"
#include "platform/FileDescriptor.h"

namespace quorvan::areas {

namespace {

using platform::FileDescriptor;

IsoCheckResult Fail(IsoCheckResult result, IsoCheck check) {
    result.check = check;
    result.message = IsoCheckMessage(check);
    return result;
}

}  // namespace

std::string IsoCheckMessage(IsoCheck check) {
    switch (check) {
        case IsoCheck::Ok:
            return {};
        case IsoCheck::ModeUnsupported:
            return "当前分区模式不支持此操作!";
        case IsoCheck::CdromEmpty:
            return "CDROM容量为0!";
        case IsoCheck::PathTooLong:
            return "镜像文件路径过长,最多259个字符!";
        case IsoCheck::FileInUse:
            return "当前镜像文件正在被另一个程序使用!";
        case IsoCheck::BadPath:
            return "错误的镜像文件路径!";
        case IsoCheck::SizeUnknown:
            return "无法读取镜像文件的大小!";
        case IsoCheck::TooLarge:
            return "镜像文件大小超过当前CDROM区容量!";
        case IsoCheck::NoCdromUnit:
            return "当前设备没有CDROM盘符,请重新拔插设备!";
    }
    return {};
}

IsoCheckResult CheckIsoLoad(char letter, std::string_view path) {
    IsoCheckResult result;
    uint32_t total = 0;
    uint32_t publicArea = 0;
    uint32_t security = 0;
    uint32_t hidden = 0;
    uint8_t writeProtect = 0;
    result.mode = GetPartitionInfo(&total, &publicArea, &security, &result.cdromSectors, &hidden,
                                   &writeProtect, letter);
    if (!ModeHasCdrom(result.mode)) {
        return Fail(result, IsoCheck::ModeUnsupported);
    }
    // The area's size in whole MB (2048 sectors each), as the page shows it.
    if (SectorsToMb(result.cdromSectors) == 0) {
        return Fail(result, IsoCheck::CdromEmpty);
    }
    if (path.size() > kIsoMaxPathLength) {
        return Fail(result, IsoCheck::PathTooLong);
    }
    // A path with a NUL in it names some other file than the one given.
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        return Fail(result, IsoCheck::BadPath);
    }
    const std::string pathText(path);
    // Read-only: the load only reads the image, and an image the user may read but not write
    // (a file on a read-only medium, someone else's file) loads like any other.
    const FileDescriptor file(::open(pathText.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        // Linux has no sharing modes; a file the kernel keeps busy is the nearest thing.
        const bool inUse = errno == ETXTBSY || errno == EBUSY;
        return Fail(result, inUse ? IsoCheck::FileInUse : IsoCheck::BadPath);
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || info.st_size < 0) {
        return Fail(result, IsoCheck::SizeUnknown);
    }
    if (!S_ISREG(info.st_mode)) {
        return Fail(result, IsoCheck::BadPath);
    }
    result.imageBytes = static_cast<uint64_t>(info.st_size);
    // Exact: the blocks the loader writes must all lie inside the CD-ROM area.
    const uint64_t imageBlocks = (result.imageBytes + kCdromBlockSize - 1) / kCdromBlockSize;
    const uint64_t areaBytes = static_cast<uint64_t>(result.cdromSectors) * 512;
    if (imageBlocks * kCdromBlockSize > areaBytes) {
        return Fail(result, IsoCheck::TooLarge);
    }
    result.unit = ResolveCdromUnit(letter);
    if (result.unit.kind != CdromUnit::Kind::Same && result.unit.kind != CdromUnit::Kind::Partner) {
        return Fail(result, IsoCheck::NoCdromUnit);
    }
    return result;
}

}  // namespace quorvan::areas
