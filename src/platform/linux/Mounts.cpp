#include "platform/linux/Mounts.h"

#include <algorithm>

namespace quorvan::platform::linux_backend {

namespace {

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
        if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) &&
            IsOctal(text[i + 2]) && IsOctal(text[i + 3])) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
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
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;

        // id parent major:minor root mount-point options [optional fields...] - type source ...
        auto fields = Fields(line);
        auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
            fields.end() - separator < 3) {
            continue;
        }
        auto device = ParseDeviceNumbers(std::string(fields[2]));
        if (!device) {
            continue;
        }
        entries.push_back(MountEntry{*device, UnescapeMountPath(fields[4]),
                                     std::string(separator[1]), UnescapeMountPath(separator[2])});
    }
    return entries;
}

std::vector<MountEntry> MountsOf(Syscalls& syscalls, const std::vector<DeviceNumbers>& devices) {
    auto text = syscalls.ReadText("proc/self/mountinfo");
    std::vector<MountEntry> found;
    if (!text) {
        return found;
    }
    for (auto& entry : ParseMountInfo(*text)) {
        if (std::find(devices.begin(), devices.end(), entry.device) != devices.end()) {
            found.push_back(std::move(entry));
        }
    }
    return found;
}

}  // namespace quorvan::platform::linux_backend
