/*
 * Answers which mount holds a file or device and whether that is a network file system. Lines of
 * the mount table are picked by one raw field, and only matching ones are parsed into entries that
 * own their strings. The network check asks statfs for the magic number first and turns to the
 * mount table's type name only when the magic is not a known one.
 */
#include "platform/files/volume_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <cerrno>
#include <vector>

#include "platform/files/mount_table.h"
#include "platform/files/system_files.h"

namespace tessarine {
namespace {

constexpr long kSmb2SuperMagic = 0xFE534D42;
constexpr long kCifsSuperMagic = 0xFF534D42;
constexpr long kSmbMagic = 0x517B;
constexpr long kNfsMagic = 0x6969;

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string decodeOctalEscapes(std::string_view field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // At least three characters must follow the backslash, and all be octal digits; otherwise
        // it is kept as an ordinary character.
        bool escape = field[i] == '\\' && field.size() - i > 3 && octal(field[i + 1]) && octal(field[i + 2]) &&
                      octal(field[i + 3]);
        if (!escape) {
            out.push_back(field[i]);
            continue;
        }
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
        out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
        i += 3;
    }
    return out;
}

// The views point into `line`, so they must not outlive its text. Runs of spaces count as one, and
// no field is empty.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

bool parseDecimal(std::string_view digits, unsigned& value) {
    value = 0;
    for (char c : digits) {
        // The bound is tested before multiplying: 268435455 * 10 + 9 still fits 32 bits. Larger
        // numbers are refused even where they would fit, so 4294967295 fails.
        if (c < '0' || c > '9' || value > 0x0FFFFFFF) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return !digits.empty();
}

bool parseDeviceNumbers(std::string_view text, unsigned& major, unsigned& minor) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
    return parseDecimal(text.substr(0, colon), major) && parseDecimal(text.substr(colon + 1), minor);
}

}  // namespace

std::optional<MountEntry> parseMountInfoLine(std::string_view line) {
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    auto fields = splitFields(line);
    // Six fields before the separator, the "-" itself and three after it make ten when there are
    // no optional fields.
    if (fields.size() < 10) return std::nullopt;
    // The search starts past the six fixed fields, so a mount point or root named "-" is not taken
    // for the separator.
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 2 >= fields.size()) return std::nullopt;
    MountEntry entry;
    unsigned id = 0;
    if (!parseDecimal(fields[0], id)) return std::nullopt;
    entry.mountID = int(id);
    if (!parseDeviceNumbers(fields[2], entry.major, entry.minor)) return std::nullopt;
    entry.root = decodeOctalEscapes(fields[3]);
    entry.mountPoint = decodeOctalEscapes(fields[4]);
    entry.fileSystemType = decodeOctalEscapes(fields[separator + 1]);
    entry.source = decodeOctalEscapes(fields[separator + 2]);
    entry.mountOptions = decodeOctalEscapes(fields[5]);
    // With one optional field and ten fields in all, the separator is at 7 and the source at 9, so
    // the super options stay empty.
    if (separator + 3 < fields.size()) entry.superOptions = decodeOctalEscapes(fields[separator + 3]);
    return entry;
}

// A line that does not parse still reaches `visit`, as nullopt, so the caller can tell a malformed
// table from a shorter one. The last line needs no newline.
void forEachMountInfoLine(std::string_view mountInfo, const std::function<void(std::optional<MountEntry>)>& visit) {
    while (!mountInfo.empty()) {
        const size_t end = mountInfo.find('\n');
        const std::string_view line = mountInfo.substr(0, end);
        mountInfo.remove_prefix(end == std::string_view::npos ? mountInfo.size() : end + 1);
        visit(parseMountInfoLine(line));
    }
}

namespace {
// Compares whole items between commas, so "ro" is not found in "rw,errors=remount-ro".
bool hasOption(std::string_view list, std::string_view option) {
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == option) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}
}  // namespace

// Both lists count, since a read-only bind mount can show a file system that is itself writable.
bool MountEntry::readOnly() const { return hasOption(mountOptions, "ro") || hasOption(superOptions, "ro"); }

bool MountEntry::hasMountOption(std::string_view option) const { return hasOption(mountOptions, option); }

std::optional<std::string> MountEntry::superOption(std::string_view key) const {
    std::string_view list = superOptions;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view option = list.substr(0, comma);
        // The "=" must come right after the key, so a longer option name that merely begins with
        // it does not match. An option with nothing after the "=" gives an empty string, not
        // nullopt. The first match wins.
        if (option.size() > key.size() && option.starts_with(key) && option[key.size()] == '=')
            return std::string(option.substr(key.size() + 1));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

namespace {

// Calls `visit` with each line of this process's mount table whose field
// `index` reads `key` (other lines are not parsed) until it returns false.
// False when the table cannot be read.
template <typename Visit>
bool forEachMountInfoLine(size_t index, std::string_view key, Visit&& visit) {
    const MountTableText table = currentMountTable();
    if (!table.text) return false;
    forEachLine(*table.text, [&](std::string_view line) {
        size_t start = 0;
        // Each round steps past one space: for index 2 in "36 35 98:0 /", `start` goes 0, 3, 6 and
        // the field is "98:0". The key is compared with undecoded text, which suits the numeric
        // fields asked for here.
        for (size_t field = 0; field < index && start != std::string_view::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string_view::npos) ++start;
        }
        if (start == std::string_view::npos || line.substr(start, line.find(' ', start) - start) != key) return true;
        return visit(line);
    });
    return true;
}

}  // namespace

std::optional<MountEntry> mountEntryForDevice(dev_t device) {
    const std::string key = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::optional<MountEntry> found;
    // The answer of the walk is not used, so an unreadable table gives nullopt just as an unknown
    // device does.
    forEachMountInfoLine(2, key, [&found](std::string_view line) {
        auto entry = parseMountInfoLine(line);
        if (!entry) return true;
        // A network type on any of the device's mounts wins over a plain one.
        if (!found || isNetworkFileSystemName(entry->fileSystemType)) found = std::move(entry);
        // A network type cannot be outdone by a later mount, so the walk ends there; a plain one
        // keeps it going.
        return !isNetworkFileSystemName(found->fileSystemType);
    });
    return found;
}

std::optional<MountEntry> mountEntryForID(int mountID) {
    std::optional<MountEntry> found;
    forEachMountInfoLine(0, std::to_string(mountID), [&found](std::string_view line) {
        found = parseMountInfoLine(line);
        // Stops at the first line that parses; a malformed one with the same ID leaves `found`
        // empty and the walk goes on.
        return !found;
    });
    return found;
}

std::optional<MountEntry> mountEntryHolding(const std::string& path) {
    struct statx facts {};
    // A kernel that does not know STATX_MNT_ID can succeed without filling the ID in, which only
    // the mask reveals.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &facts) != 0 || !(facts.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    return mountEntryForID(static_cast<int>(facts.stx_mnt_id));
}

bool isNetworkFileSystemMagic(long statfsType) noexcept {
    // Where f_type is a signed 32-bit number, 0xFE534D42 is negative and widens with its upper
    // bits set; keeping the low 32 bits makes it equal the constant again.
    auto type = static_cast<unsigned long>(statfsType) & 0xFFFFFFFFul;
    return type == static_cast<unsigned long>(kSmb2SuperMagic) || type == static_cast<unsigned long>(kCifsSuperMagic) ||
           type == static_cast<unsigned long>(kSmbMagic) || type == static_cast<unsigned long>(kNfsMagic);
}

bool isNetworkFileSystemName(std::string_view typeName) noexcept {
    return typeName == "cifs" || typeName == "smb3" || typeName == "smbfs" || typeName == "smb2" || typeName == "nfs" ||
           typeName == "nfs4";
}

namespace {
// A device without a mount entry counts as not on a network, with success.
int classify(const struct statfs& volume, dev_t device, bool& network) noexcept {
    network = isNetworkFileSystemMagic(volume.f_type);
    if (network) return 0;
    try {
        auto entry = mountEntryForDevice(device);
        network = entry && isNetworkFileSystemName(entry->fileSystemType);
    } catch (...) {
        return ENOMEM;
    }
    return 0;
}
}  // namespace

int descriptorOnNetworkVolume(int fd, bool& network) noexcept {
    network = false;
    struct stat status {};
    struct statfs volume {};
    // The second call runs only if the first succeeds, so errno belongs to the one that failed.
    if (fstat(fd, &status) != 0 || fstatfs(fd, &volume) != 0) return errno;
    return classify(volume, status.st_dev, network);
}

int pathOnNetworkVolume(const char* path, bool& network) noexcept {
    network = false;
    struct stat status {};
    struct statfs volume {};
    if (statfs(path, &volume) != 0 || stat(path, &status) != 0) return errno;
    return classify(volume, status.st_dev, network);
}

}  // namespace tessarine
