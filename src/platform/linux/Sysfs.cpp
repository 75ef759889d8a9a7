// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/Sysfs.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

namespace quorvan::platform::linux_backend {

namespace fs = std::filesystem;

namespace {

// USB interface class of mass storage (usb-storage and uas both bind to it).
constexpr uint32_t kMassStorageClass = 0x08;

// Strips only space, newline, tab and carriage return from both ends, so "1\n" becomes "1".
// All-blank text becomes empty: the first erase removes everything, and the second then finds
// nothing to remove.
std::string Trim(std::string text) {
    auto notSpace = [](unsigned char c) { return c != ' ' && c != '\n' && c != '\t' && c != '\r'; };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

// Accepts only when the whole text is one unsigned number in `base`. "12 " fails on the trailing
// space, "-1" fails because from_chars takes no sign for an unsigned type, and a value above 32
// bits fails as out of range. Base 16 reads "08" as 8 but does not accept a "0x" prefix.
std::optional<uint32_t> ParseNumber(std::string_view text, int base = 10) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// Keeps empty fields: "a::b" gives {"a", "", "b"}, and "" gives {""}. A size check on the result
// therefore also rejects empty and malformed input.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        // On the last field `end` is npos, so `end - start` wraps to a huge count, and substr
        // clamps it to the rest of the text.
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Reads sysfs attributes of directories given as absolute paths below the (canonical) root.
class Attributes {
public:
    // The root is made canonical because Resolve returns canonical paths, and lexically_relative
    // only matches them against a canonical root. If canonical fails (for example when the root
    // does not exist), the root is kept exactly as given.
    explicit Attributes(Syscalls& syscalls) : m_syscalls(syscalls) {
        std::error_code error;
        m_root = fs::canonical(syscalls.Root(), error);
        if (error) {
            m_root = syscalls.Root();
        }
    }

    const fs::path& Root() const { return m_root; }

    // Turns the absolute path back into one relative to the root, which is the form ReadText
    // takes. A read failure gives nullopt; otherwise the text is trimmed.
    std::optional<std::string> Read(const fs::path& absolute) {
        auto text = m_syscalls.ReadText(absolute.lexically_relative(m_root));
        if (!text) {
            return std::nullopt;
        }
        return Trim(*text);
    }

    // Checks the real file system directly rather than going through the syscall seam. Any error
    // counts as "absent".
    bool Has(const fs::path& absolute) {
        std::error_code error;
        return fs::exists(absolute, error);
    }

    // The directory a sysfs link points to; nullopt when it does not resolve inside the root.
    std::optional<fs::path> Resolve(const fs::path& absolute) {
        // Following the sysfs symlinks turns root/sys/class/block/sdb into its real device
        // directory. A link that leads outside the root is rejected, just like one that does not
        // resolve.
        std::error_code error;
        fs::path target = fs::canonical(absolute, error);
        if (error || !IsBelowRoot(target)) {
            return std::nullopt;
        }
        return target;
    }

    // The root itself gives "." and counts as below. Paths that cannot be related give an empty
    // result and count as outside.
    bool IsBelowRoot(const fs::path& path) const {
        auto relative = path.lexically_relative(m_root);
        return !relative.empty() && *relative.begin() != "..";
    }

private:
    Syscalls& m_syscalls;
    fs::path m_root;
};

// The SCSI device directory is named "host:channel:target:lun", so "2:0:0:1" gives {2, 0, 0, 1}.
// Anything other than exactly four decimal fields gives nullopt.
std::optional<std::array<uint32_t, 4>> ParseScsiAddress(const std::string& text) {
    auto parts = Split(text, ':');
    if (parts.size() != 4) {
        return std::nullopt;
    }
    std::array<uint32_t, 4> address{};
    for (size_t i = 0; i < 4; ++i) {
        auto value = ParseNumber(parts[i]);
        if (!value) {
            return std::nullopt;
        }
        address[i] = *value;
    }
    return address;
}

struct UsbParent {
    fs::path device;
    uint32_t interfaceClass = 0;
    bool sawInterface = false;
};

// Walks up from a SCSI device to the USB interface and the USB device above it.
std::optional<UsbParent> FindUsbParent(Attributes& attributes, const fs::path& scsiDevice) {
    // The walk starts at the SCSI device's parent and goes upward. The has_relative_path check
    // ends it at "/", whose parent is itself; without that check the loop would never end when the
    // root is "/".
    UsbParent parent;
    for (fs::path p = scsiDevice.parent_path(); attributes.IsBelowRoot(p) && p.has_relative_path();
         p = p.parent_path()) {
        // Only the nearest directory carrying bInterfaceClass is taken. A class that is unreadable
        // or not hex becomes 0, which later fails the mass-storage check.
        if (!parent.sawInterface && attributes.Has(p / "bInterfaceClass")) {
            auto value = attributes.Read(p / "bInterfaceClass");
            parent.interfaceClass = value ? ParseNumber(*value, 16).value_or(0) : 0;
            parent.sawInterface = true;
        }
        // The first directory with both idVendor and busnum is the USB device. If it is reached
        // before any interface was seen, the unit is not taken.
        if (attributes.Has(p / "idVendor") && attributes.Has(p / "busnum")) {
            if (!parent.sawInterface) {
                return std::nullopt;
            }
            parent.device = p;
            return parent;
        }
    }
    return std::nullopt;
}

std::optional<UsbUnit> ReadUnit(Attributes& attributes, const std::string& name) {
    UnitKind kind;
    if (name.starts_with("sd")) {
        kind = UnitKind::Disk;
    } else if (name.starts_with("sr")) {
        kind = UnitKind::CdRom;
    } else {
        return std::nullopt;  // loop, nvme, mmcblk, dm, ...: never a USB key's unit
    }
    // Resolves the class link to the real block directory. A directory that has a "partition"
    // attribute is a partition, and only whole units are kept.
    auto block = attributes.Resolve(attributes.Root() / "sys/class/block" / name);
    if (!block || attributes.Has(*block / "partition")) {
        return std::nullopt;
    }
    // Removable must read exactly "1". A missing attribute counts as "0".
    if (attributes.Read(*block / "removable").value_or("0") != "1") {
        return std::nullopt;
    }
    auto scsiDevice = attributes.Resolve(*block / "device");
    if (!scsiDevice) {
        return std::nullopt;
    }
    auto address = ParseScsiAddress(scsiDevice->filename().string());
    auto parent = FindUsbParent(attributes, *scsiDevice);
    if (!address || !parent || parent->interfaceClass != kMassStorageClass) {
        return std::nullopt;
    }
    auto port = ParsePortPath(parent->device.filename().string());
    // A missing "dev" attribute gives "", which splits into a single field and so fails to parse.
    auto numbers = ParseDeviceNumbers(attributes.Read(*block / "dev").value_or(""));
    if (!port || !numbers) {
        return std::nullopt;
    }

    UsbUnit unit;
    unit.name = name;
    unit.kind = kind;
    // ListNames sorts the entries, so the first name starting with "sg" wins. If there is none,
    // sgName stays empty.
    for (const auto& entry : ListNames(*scsiDevice / "scsi_generic")) {
        if (entry.starts_with("sg")) {
            unit.sgName = entry;
            break;
        }
    }
    unit.device = *numbers;
    unit.scsiAddress = *address;
    unit.port = *port;
    unit.usbDevicePath = parent->device.lexically_relative(attributes.Root()).string();
    unit.vendorId = attributes.Read(parent->device / "idVendor").value_or("");
    unit.productId = attributes.Read(parent->device / "idProduct").value_or("");
    unit.serial = attributes.Read(parent->device / "serial").value_or("");
    return unit;
}

}  // namespace

// An error, whether at open or part-way through, ends the listing silently, so the result may be
// partial. The sort is by bytes, which puts "sdb10" before "sdb2".
std::vector<std::string> ListNames(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<uint32_t> ReadNumber(Syscalls& syscalls, const fs::path& relative) {
    const auto text = syscalls.ReadText(relative);
    return text ? ParseNumber(Trim(*text)) : std::nullopt;
}

// Uses the root as given, without the canonicalization that Attributes applies. A device with no
// holders directory gives an empty list.
std::vector<std::string> HolderNames(Syscalls& syscalls, const std::string& blockName) {
    return ListNames(syscalls.Root() / "sys/class/block" / blockName / "holders");
}

// "8:17\n" is trimmed and split into {8, 17}. A text with more or fewer than two fields, such as
// "8:17:1", gives nullopt.
std::optional<DeviceNumbers> ParseDeviceNumbers(const std::string& text) {
    auto parts = Split(Trim(text), ':');
    if (parts.size() != 2) {
        return std::nullopt;
    }
    auto major = ParseNumber(parts[0]);
    auto minor = ParseNumber(parts[1]);
    if (!major || !minor) {
        return std::nullopt;
    }
    return DeviceNumbers{*major, *minor};
}

std::strong_ordering PortPath::operator<=>(const PortPath& other) const {
    if (auto order = bus <=> other.bus; order != 0) {
        return order;
    }
    // Lexicographic on the numbers: a hub's port comes before the ports behind it.
    return std::lexicographical_compare_three_way(ports.begin(), ports.end(), other.ports.begin(),
                                                  other.ports.end());
}

// "1-2.4" gives bus 1 and ports {2, 4}. "1-" fails because the empty port field is not a number.
std::optional<PortPath> ParsePortPath(const std::string& text) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        return std::nullopt;  // "usb1": a root hub, not a device on a port
    }
    PortPath path;
    path.text = text;
    auto bus = ParseNumber(std::string_view(text).substr(0, dash));
    if (!bus) {
        return std::nullopt;
    }
    path.bus = *bus;
    for (const auto& part : Split(std::string_view(text).substr(dash + 1), '.')) {
        auto port = ParseNumber(part);
        if (!port) {
            return std::nullopt;
        }
        path.ports.push_back(*port);
    }
    return path;
}

// Leaves out the host number (scsiAddress[0]). Two plugs into the same port that receive different
// host numbers therefore get the same identity, for example "1-2.4/0:0:1".
std::string UsbUnit::Identity() const {
    return port.text + "/" + std::to_string(scsiAddress[1]) + ":" + std::to_string(scsiAddress[2]) +
           ":" + std::to_string(scsiAddress[3]);
}

// Each entry of sys/class/block goes through every filter in ReadUnit, and only those that pass
// are kept.
std::vector<UsbUnit> ScanUsbUnits(Syscalls& syscalls) {
    Attributes attributes(syscalls);
    std::vector<UsbUnit> units;
    for (const auto& name : ListNames(attributes.Root() / "sys/class/block")) {
        if (auto unit = ReadUnit(attributes, name)) {
            units.push_back(std::move(*unit));
        }
    }
    // Orders units by port path, then by channel, target and LUN, skipping the host number. A
    // key's srN and sdX share a port, so they are ordered by LUN. The sort is stable, so ties keep
    // name order.
    std::stable_sort(units.begin(), units.end(), [](const UsbUnit& a, const UsbUnit& b) {
        if (auto order = a.port <=> b.port; order != 0) {
            return order < 0;
        }
        return std::lexicographical_compare(a.scsiAddress.begin() + 1, a.scsiAddress.end(),
                                            b.scsiAddress.begin() + 1, b.scsiAddress.end());
    });
    return units;
}

// Partitions are subdirectories of the unit's directory whose names start with the unit name and
// whose "partition" attribute is a decimal number. They are sorted by that number, so sdb2 comes
// before sdb10 even though ListNames put them the other way round.
std::vector<std::string> PartitionNames(Syscalls& syscalls, const std::string& unitName) {
    Attributes attributes(syscalls);
    auto block = attributes.Resolve(attributes.Root() / "sys/class/block" / unitName);
    if (!block) {
        return {};
    }
    std::vector<std::pair<uint32_t, std::string>> found;
    for (const auto& entry : ListNames(*block)) {
        if (!entry.starts_with(unitName)) {
            continue;
        }
        auto number = attributes.Read(*block / entry / "partition");
        if (auto value = number ? ParseNumber(*number) : std::nullopt) {
            found.emplace_back(*value, entry);
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& [number, name] : found) {
        names.push_back(std::move(name));
    }
    return names;
}

std::vector<DeviceNumbers> PartitionNumbers(Syscalls& syscalls, const std::string& unitName) {
    Attributes attributes(syscalls);
    auto block = attributes.Resolve(attributes.Root() / "sys/class/block" / unitName);
    std::vector<DeviceNumbers> numbers;
    if (!block) {
        return numbers;
    }
    // A partition whose "dev" cannot be parsed is skipped, so this list can be shorter than the
    // one PartitionNames returns.
    for (const auto& name : PartitionNames(syscalls, unitName)) {
        if (auto value = ParseDeviceNumbers(attributes.Read(*block / name / "dev").value_or(""))) {
            numbers.push_back(*value);
        }
    }
    return numbers;
}

std::map<char, size_t> LetterTable::Assign(const std::vector<UsbUnit>& units) {
    std::map<char, size_t> present;
    std::vector<size_t> newcomers;
    // First pass: every unit whose identity already has a letter keeps that letter. Only the rest
    // go on to be given one, in the order of `units`.
    for (size_t i = 0; i < units.size(); ++i) {
        auto known = m_letters.find(units[i].Identity());
        if (known != m_letters.end()) {
            present[known->second] = i;
        } else {
            newcomers.push_back(i);
        }
    }
    for (size_t i : newcomers) {
        // Rebuilt for each newcomer because the previous newcomer has just added its letter to
        // m_letters.
        std::set<char> given;
        for (const auto& [identity, letter] : m_letters) {
            given.insert(letter);
        }
        std::optional<char> chosen;
        for (char letter = kFirstLetter; letter <= kLastLetter && !chosen; ++letter) {
            if (!given.contains(letter)) {
                chosen = letter;
            }
        }
        // Example: D to W have all been given out, and the present units hold D and E. The next
        // newcomer takes F, and F's former identity is forgotten.
        if (!chosen) {
            // Every letter was given out: take over the lowest one whose unit is away.
            for (char letter = kFirstLetter; letter <= kLastLetter && !chosen; ++letter) {
                if (!present.contains(letter)) {
                    chosen = letter;
                }
            }
            if (!chosen) {
                // break ends the loop, so once all twenty letters are held by present units, every
                // remaining newcomer goes without a letter.
                break;  // twenty units present: the rest get no letter
            }
            // Removes the mapping of the identity that held the letter, so if that unit returns it
            // is treated as new.
            std::erase_if(m_letters, [&](const auto& entry) { return entry.second == *chosen; });
        }
        m_letters[units[i].Identity()] = *chosen;
        present[*chosen] = i;
    }
    return present;
}

}  // namespace quorvan::platform::linux_backend
