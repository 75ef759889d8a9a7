// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/Mounts.h"

#include <algorithm>

namespace quorvan::platform::linux_backend {

namespace {

// Splits on the blank character only. A run of blanks counts as one break, leading or trailing
// blanks add no empty field, and an empty or all-blank line gives no fields.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ') {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

bool IsOctal(char c) {
    return c >= '0' && c <= '7';
}

}  // namespace

std::string UnescapeMountPath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs a backslash and three octal digits after it; a lone backslash, or one
        // with fewer digits, is copied as it stands. The value is the base-8 number: "\134" gives
        // 1*64+3*8+4 = 92, a backslash, and "\040" gives 32, a blank.
        if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) &&
            IsOctal(text[i + 2]) && IsOctal(text[i + 3])) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            // Together with the loop's ++i, this steps past all four characters of the escape.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    size_t start = 0;
    // Each pass cuts one line. A final line without a newline is still taken, and start jumps to
    // the end so that the loop stops.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;

        // id parent major:minor root mount-point options [optional fields...] - type source ...
        auto fields = Fields(line);
        auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // A line is kept only when the "-" separator comes at index 6 or later, after the six
        // fixed fields and any optional ones. The separator must also be followed by at least the
        // file system type and the source; any other line is skipped silently.
        if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
            fields.end() - separator < 3) {
            continue;
        }
        // A line whose major:minor field does not parse is skipped, so one bad line never drops
        // the rest.
        auto device = ParseDeviceNumbers(std::string(fields[2]));
        if (!device) {
            continue;
        }
        entries.push_back(MountEntry{*device, UnescapeMountPath(fields[4]),
                                     std::string(separator[1]), UnescapeMountPath(separator[2])});
    }
    return entries;
}

namespace {

// Adds the mounts of `devices` found in one mountinfo file, leaving out one already known.
void CollectMounts(Syscalls& syscalls, const std::filesystem::path& file,
                   const std::vector<DeviceNumbers>& devices, std::vector<MountEntry>& found) {
    auto text = syscalls.ReadText(file);
    if (!text) {
        return;
    }
    // Duplicates are matched on device and mount point together. The same device mounted at two
    // places yields two entries, and a mount seen in an earlier file keeps the entry taken first.
    for (auto& entry : ParseMountInfo(*text)) {
        const bool ours = std::find(devices.begin(), devices.end(), entry.device) != devices.end();
        const bool known = std::any_of(found.begin(), found.end(), [&](const MountEntry& seen) {
            return seen.device == entry.device && seen.mountPoint == entry.mountPoint;
        });
        if (ours && !known) {
            found.push_back(std::move(entry));
        }
    }
}

}  // namespace

std::vector<MountEntry> MountsOf(Syscalls& syscalls, const std::vector<DeviceNumbers>& devices) {
    std::vector<MountEntry> found;
    CollectMounts(syscalls, "proc/self/mountinfo", devices, found);
    return found;
}

std::vector<MountEntry> MountsOfAnyNamespace(Syscalls& syscalls,
                                             const std::vector<DeviceNumbers>& devices) {
    std::vector<MountEntry> found = MountsOf(syscalls, devices);
    // Only all-digit names, the per-process directories, are read. The processes of the caller's
    // own namespace repeat mounts already found, and the duplicate check drops them.
    for (const auto& name : ListNames(syscalls.Root() / "proc")) {
        if (!name.empty() &&
            std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            CollectMounts(syscalls, std::filesystem::path("proc") / name / "mountinfo", devices,
                          found);
        }
    }
    return found;
}

std::vector<std::string> SwapFiles(Syscalls& syscalls) {
    // "Filename Type Size Used Priority", a heading line first.
    std::vector<std::string> files;
    auto text = syscalls.ReadText("proc/swaps");
    if (!text) {
        return files;
    }
    // Parsing starts after the first newline, so the heading is never taken as a swap area, and
    // text with no newline gives no files. Each later line gives its first field, blank lines give
    // none, and a trailing newline ends the loop because start + 1 then reaches the size.
    size_t start = text->find('\n');
    while (start != std::string::npos && start + 1 < text->size()) {
        const size_t end = text->find('\n', start + 1);
        auto fields = Fields(std::string_view(*text).substr(
            start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
        if (!fields.empty()) {
            files.push_back(UnescapeMountPath(fields.front()));
        }
        start = end;
    }
    return files;
}

}  // namespace quorvan::platform::linux_backend
