#include "app/Areas.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include "library/Modes.h"
#include "library/Operations.h"
#include "platform/FileDescriptor.h"

namespace quorvan::app {
namespace {

using areas::kHiddenSectorSize;

std::string SectorsText(uint64_t count) {
    return std::to_string(count) + (count == 1 ? " sector" : " sectors") + " (" +
           std::to_string(count * kHiddenSectorSize) + " bytes)";
}

}  // namespace

Result CheckHiddenRange(const Target& target, uint32_t start, uint32_t count,
                        areas::HiddenAccess access) {
    const std::string refusal = areas::CheckHiddenRange(target.status.hidden, start, count, access);
    if (!refusal.empty()) {
        return Result::Failure(Outcome::Failed, refusal);
    }
    return Result::Success();
}

Result ReadHidden(const Target& target, uint32_t start, uint32_t count, std::span<uint8_t> out) {
    if (Result r = CheckHiddenRange(target, start, count, areas::HiddenAccess::Read); !r.Ok()) {
        return r;
    }
    if (out.size() != static_cast<size_t>(count) * kHiddenSectorSize ||
        ReadHiddenSectors(target.letter, start, count, out) == 0) {
        return Result::Failure(Outcome::Failed, "读取隐藏区失败!");
    }
    return Result::Success();
}

Result WriteHidden(const Target& target, uint32_t start, std::span<const uint8_t> data,
                   bool verify) {
    if (data.size() % kHiddenSectorSize != 0 || data.size() / kHiddenSectorSize > UINT32_MAX) {
        return Result::Failure(Outcome::Usage, "写入的扇区长度过长!");
    }
    const auto count = static_cast<uint32_t>(data.size() / kHiddenSectorSize);
    if (Result r = CheckHiddenRange(target, start, count, areas::HiddenAccess::Write); !r.Ok()) {
        return r;
    }
    if (WriteHiddenSectors(target.letter, start, count, data) == 0) {
        return Result::Failure(Outcome::Failed, "写数据到隐藏区失败!");
    }
    if (verify) {
        std::vector<uint8_t> back(data.size());
        if (ReadHiddenSectors(target.letter, start, count, back) == 0) {
            return Result::Failure(Outcome::Failed,
                                   "verify failed: the written sectors cannot be read back");
        }
        const auto [at, unused] = std::mismatch(data.begin(), data.end(), back.begin());
        if (at != data.end()) {
            const uint64_t sector =
                start + static_cast<uint64_t>(at - data.begin()) / kHiddenSectorSize;
            return Result::Failure(Outcome::Failed,
                                   "verify failed: hidden sector " + std::to_string(sector) +
                                       " reads back different from what was written");
        }
    }
    return Result::Success("写数据到隐藏区成功!");
}

Result BackupHidden(const Target& target, uint32_t start, uint32_t count, const std::string& path) {
    std::vector<uint8_t> saved(static_cast<size_t>(count) * kHiddenSectorSize);
    if (Result r = ReadHidden(target, start, count, saved); !r.Ok()) {
        return Result::Failure(r.outcome, "cannot back up the hidden sectors: " + r.message);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(saved.data()),
              static_cast<std::streamsize>(saved.size()));
    out.close();
    if (!out) {
        return Result::Failure(Outcome::Failed, "cannot write the backup file " + path);
    }
    return Result::Success("saved " + SectorsText(count) + " from hidden sector " +
                           std::to_string(start) + " into " + path);
}

std::string HiddenWriteQuestion(const Target& target, uint32_t start, uint32_t count) {
    return "Write " + SectorsText(count) + " into the hidden area of the key at " +
           DrivesText(target.key) + ", from hidden sector " + std::to_string(start) + " to " +
           std::to_string(uint64_t{start} + count - 1) +
           "? What these sectors hold now will be "
           "overwritten.";
}

bool HasImageSignature(const std::string& path) {
    // The volume recognition area starts at byte 32768; each descriptor is 2048 bytes with its
    // standard identifier at bytes 1 to 5. A few descriptors are enough to find one.
    constexpr off_t kFirstDescriptor = 32768;
    constexpr size_t kDescriptorBytes = 2048;
    constexpr int kDescriptorsLooked = 16;
    const platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        return false;
    }
    for (int i = 0; i < kDescriptorsLooked; ++i) {
        std::array<char, 6> id{};
        const off_t at = kFirstDescriptor + static_cast<off_t>(i * kDescriptorBytes);
        if (::pread(file.Get(), id.data(), id.size(), at) != static_cast<ssize_t>(id.size())) {
            return false;
        }
        const std::string_view text(id.data() + 1, 5);
        if (text == "CD001" || text == "BEA01" || text == "NSR02" || text == "NSR03") {
            return true;
        }
    }
    return false;
}

Result PlanIsoLoad(const Target& target, std::string_view path, IsoPlan& plan) {
    plan = IsoPlan{};
    plan.check = areas::CheckIsoLoad(target.letter, path);
    if (plan.check.check != areas::IsoCheck::Ok) {
        const Outcome kind = plan.check.check == areas::IsoCheck::ModeUnsupported
                                 ? Outcome::NotInThisMode
                                 : Outcome::Failed;
        return Result::Failure(kind, plan.check.message);
    }
    plan.recognised = HasImageSignature(std::string(path));
    return Result::Success();
}

std::string IsoLoadQuestion(const Target& target, std::string_view path, const IsoPlan& plan) {
    std::string text = "Load the image " + std::string(path) + " (" +
                       std::to_string(plan.check.imageBytes) + " bytes) into the CD-ROM area (" +
                       std::to_string(SectorsToMb(plan.check.cdromSectors)) +
                       " MB) of the key at " + DrivesText(target.key) + ", through drive " +
                       std::string(1, plan.check.unit.letter) +
                       ":? What the CD-ROM area holds now will be overwritten.";
    if (!plan.recognised) {
        text += "\nThe file has no ISO 9660 or UDF signature: it may not be a CD-ROM image.";
    }
    return text;
}

}  // namespace quorvan::app
