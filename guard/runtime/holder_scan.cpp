#include "guard/runtime/holder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <string>

#include "platform/files/volume_facts.h"

namespace tessarine {

namespace {

bool allDigits(const char* name) {
    if (!*name) return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// Reads a small /proc file relative to `directory`; empty when it cannot.
std::string readSmallFile(int directory, const char* name, size_t limit) {
    const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    ssize_t length = 0;
    while (text.size() < limit && (length = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(length));
    ::close(fd);
    return text;
}

std::optional<uint64_t> fieldNumber(std::string_view text, std::string_view key, int base) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos || (at != 0 && text[at - 1] != '\n')) return std::nullopt;
    size_t begin = at + key.size();
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + begin, text.data() + text.size(), value, base);
    if (error != std::errc() || end == text.data() + begin) return std::nullopt;
    return value;
}

bool sameNode(int directory, const char* name, const StorageGuardNodeID& node) {
    struct stat status {};
    if (::fstatat(directory, name, &status, 0) != 0) return false;
    return static_cast<uint64_t>(status.st_dev) == node.device && static_cast<uint64_t>(status.st_ino) == node.inode;
}

// What one scan looks for, worked out once: the node, the device its
// superblock shows in maps, and the device of every mount this namespace
// sees (fdinfo names descriptors' mounts by ID).
struct ScanTarget {
    StorageGuardNodeID node;
    uint64_t superblockDevice = 0;
    std::map<uint64_t, uint64_t> mountDevices;

    bool onNodeDevice(uint64_t device) const { return device == node.device || device == superblockDevice; }
};

ScanTarget scanTarget(const StorageGuardNodeID& node, std::optional<uint64_t> mountID) {
    ScanTarget target{node, node.device, {}};
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line))
        if (const auto entry = parseMountInfoLine(line); entry && entry->mountID >= 0)
            target.mountDevices[static_cast<uint64_t>(entry->mountID)] = makedev(entry->major, entry->minor);
    if (mountID)
        if (const auto found = target.mountDevices.find(*mountID); found != target.mountDevices.end())
            target.superblockDevice = found->second;
    return target;
}

// An open descriptor on the node, other than O_PATH (which reaches no
// contents). fdinfo gives the inode number and mount first, so descriptors on
// other files, FUSE ones included, are never followed; only a possible match
// is confirmed by stat.
bool descriptorsHold(int process, const ScanTarget& target) {
    const int fds = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;
    const int infos = ::openat(process, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = ::fdopendir(fds);
    if (!entries) {
        ::close(fds);
        if (infos >= 0) ::close(infos);
        return false;
    }
    bool found = false;
    while (dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        const std::string info = infos >= 0 ? readSmallFile(infos, entry->d_name, 4096) : std::string();
        const auto inode = fieldNumber(info, "ino:", 10);
        if (inode && *inode != target.node.inode) continue;
        if (const auto mount = fieldNumber(info, "mnt_id:", 10)) {
            const auto device = target.mountDevices.find(*mount);
            if (device != target.mountDevices.end() && !target.onNodeDevice(device->second)) continue;
        }
        if (!sameNode(::dirfd(entries), entry->d_name, target.node)) continue;
        const auto flags = fieldNumber(info, "flags:", 8);
        if (flags && (*flags & 010000000)) continue;
        found = true;
        break;
    }
    ::closedir(entries);
    if (infos >= 0) ::close(infos);
    return found;
}

// A mapping of the node: a maps line on the node's device with its inode,
// confirmed through map_files; one that cannot be confirmed counts as held.
bool mappingsHold(int process, const ScanTarget& target) {
    const std::string maps = readSmallFile(process, "maps", 64 << 20);
    std::string_view rest = maps;
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        const std::string_view text = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        const auto line = parseProcessMapsLine(text);
        if (!line || !mapsLineMayMap(*line, target.node, target.superblockDevice)) continue;
        const std::string range(line->range);
        struct stat status {};
        const int mapped = ::openat(process, "map_files", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool examined = mapped >= 0 && ::fstatat(mapped, range.c_str(), &status, 0) == 0;
        if (mapped >= 0) ::close(mapped);
        if (!examined) return true;
        if (static_cast<uint64_t>(status.st_dev) == target.node.device &&
            static_cast<uint64_t>(status.st_ino) == target.node.inode)
            return true;
    }
    return false;
}

}  // namespace

std::optional<ProcessMapsLine> parseProcessMapsLine(std::string_view line) {
    // range perms offset major:minor inode [path]
    std::string_view fields[5];
    size_t field = 0, position = 0;
    while (field < 5 && position < line.size()) {
        while (position < line.size() && line[position] == ' ') ++position;
        const size_t end = std::min(line.find(' ', position), line.size());
        fields[field++] = line.substr(position, end - position);
        position = end;
    }
    if (field < 5 || fields[0].empty()) return std::nullopt;
    const auto colon = fields[3].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hex = [](std::string_view text, uint64_t& value) {
        return !text.empty() &&
               std::from_chars(text.data(), text.data() + text.size(), value, 16).ptr == text.data() + text.size();
    };
    uint64_t major = 0, minor = 0, inode = 0;
    if (!hex(fields[3].substr(0, colon), major) || !hex(fields[3].substr(colon + 1), minor) || major > 0xfff ||
        minor > 0xfffff ||
        std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), inode).ptr !=
            fields[4].data() + fields[4].size())
        return std::nullopt;
    return ProcessMapsLine{fields[0], static_cast<uint64_t>(makedev(major, minor)), inode};
}

bool mapsLineMayMap(const ProcessMapsLine& line, const StorageGuardNodeID& node, uint64_t superblockDevice) {
    return line.inode == node.inode && (line.device == node.device || line.device == superblockDevice);
}

std::optional<uint64_t> mountIDOf(int fd) {
#ifdef STATX_MNT_ID
    struct statx extended {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) == 0 && (extended.stx_mask & STATX_MNT_ID))
        return extended.stx_mnt_id;
#else
    (void)fd;
#endif
    return std::nullopt;
}

bool fileHoldersAbsent(const StorageGuardNodeID& node, std::optional<uint64_t> mountID) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    DIR* processes = ::fdopendir(proc);
    if (!processes) {
        ::close(proc);
        return false;
    }
    const ScanTarget target = scanTarget(node, mountID);
    bool absent = true;
    while (dirent* entry = ::readdir(processes)) {
        if (!allDigits(entry->d_name)) continue;
        const int process = ::openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (process < 0) continue;  // exited meanwhile
        const bool held = descriptorsHold(process, target) || mappingsHold(process, target);
        ::close(process);
        if (held) {
            absent = false;
            break;
        }
    }
    ::closedir(processes);
    return absent;
}

}  // namespace tessarine
