/*
 * Finds which of a list of files some process has open or mapped, by one walk over /proc. The list
 * is first turned into a lookup by inode number, together with the devices of the visible mounts;
 * then each process's descriptors are searched, and after them its memory maps, since a mapping
 * outlives the descriptor it was made from. Both searches use cheap text from /proc to rule files
 * out and stat to confirm a match, and record it in the shared target. The walk ends early once
 * every file is held.
 */
#include "guard/runtime/holder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include "platform/files/mount_table.h"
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
    // The limit is tested before each read, so the text can pass it by up to one buffer; reads
    // repeat because /proc hands out long files in pieces.
    while (text.size() < limit && (length = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(length));
    ::close(fd);
    return text;
}

// Reads the number after `key`, past blanks. Only the first occurrence counts and it must start a
// line: with key `ino:`, a line `ino: 77` gives 77, while a first `ino:` in mid-line gives none.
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
    // Flag 0 follows the link: entries of /proc/PID/fd are links, and the file behind them is the
    // one to compare.
    if (::fstatat(directory, name, &status, 0) != 0) return false;
    return static_cast<uint64_t>(status.st_dev) == node.device && static_cast<uint64_t>(status.st_ino) == node.inode;
}

// What one scan looks for, worked out once: the nodes, the device each one's
// superblock shows in maps, and the device of every mount this namespace sees
// (fdinfo names descriptors' mounts by ID).
struct ScanTarget {
    struct File {
        StorageGuardNodeID node;
        uint64_t superblockDevice = 0;
        // Some file systems, Btrfs among them, show one device in stat and another in the mount
        // table, so either one matches.
        bool onDevice(uint64_t device) const { return device == node.device || device == superblockDevice; }
    };
    std::vector<File> files;
    // Inode number to position in `files`; a multimap, since files on different devices can share
    // a number.
    std::multimap<uint64_t, size_t> byInode;
    std::map<uint64_t, uint64_t> mountDevices;
    std::vector<bool> held;
    size_t heldCount = 0;

    void hold(size_t index) {
        // Counted once per file, however many processes hold it, or allHeld would stop the scan
        // too soon.
        if (held[index]) return;
        held[index] = true;
        ++heldCount;
    }
    bool allHeld() const { return heldCount == files.size(); }
};

ScanTarget scanTarget(const std::vector<std::pair<StorageGuardNodeID, std::optional<uint64_t>>>& files) {
    ScanTarget target;
    if (const MountTableText table = currentMountTable(); table.text)
        forEachMountInfoLine(*table.text, [&](std::optional<MountEntry> entry) {
            if (entry && entry->mountID >= 0)
                target.mountDevices[static_cast<uint64_t>(entry->mountID)] = makedev(entry->major, entry->minor);
        });
    for (const auto& [node, mountID] : files) {
        // Starts with the node's own device, which stays when the mount ID is absent or not in the
        // table.
        ScanTarget::File file{node, node.device};
        if (mountID)
            if (const auto found = target.mountDevices.find(*mountID); found != target.mountDevices.end())
                file.superblockDevice = found->second;
        target.byInode.emplace(node.inode, target.files.size());
        target.files.push_back(file);
    }
    target.held.assign(target.files.size(), false);
    return target;
}

// Open descriptors on the nodes, other than O_PATH (which reaches no
// contents). fdinfo gives the inode number and mount first, so descriptors on
// other files, FUSE ones included, are never followed; only a possible match
// is confirmed by stat.
void findDescriptors(int process, ScanTarget& target) {
    const int fds = ::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return;
    // May fail without ending the search: with no fdinfo text every wanted file is compared with
    // each descriptor by stat.
    const int infos = ::openat(process, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here the stream owns `fds`, and closedir closes it; only a failed fdopendir leaves the
    // close to this function.
    DIR* entries = ::fdopendir(fds);
    if (!entries) {
        ::close(fds);
        if (infos >= 0) ::close(infos);
        return;
    }
    while (!target.allHeld()) {
        const dirent* entry = ::readdir(entries);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        const std::string info = infos >= 0 ? readSmallFile(infos, entry->d_name, 4096) : std::string();
        const auto inode = fieldNumber(info, "ino:", 10);
        const auto flags = fieldNumber(info, "flags:", 8);
        if (flags && (*flags & 010000000)) continue;
        const auto mount = fieldNumber(info, "mnt_id:", 10);
        std::optional<uint64_t> mountDevice;
        if (mount)
            if (const auto device = target.mountDevices.find(*mount); device != target.mountDevices.end())
                mountDevice = device->second;
        auto candidates = [&](auto visit) {
            if (inode) {
                const auto [from, to] = target.byInode.equal_range(*inode);
                for (auto it = from; it != to; ++it) visit(it->second);
            } else {
                // No inode number to go by, so each wanted file is a candidate.
                for (size_t index = 0; index < target.files.size(); ++index) visit(index);
            }
        };
        candidates([&](size_t index) {
            const auto& file = target.files[index];
            // An unknown mount rules nothing out, as it may belong to another mount namespace; the
            // stat below decides.
            if (target.held[index] || (mountDevice && !file.onDevice(*mountDevice))) return;
            if (sameNode(::dirfd(entries), entry->d_name, file.node)) target.hold(index);
        });
    }
    ::closedir(entries);
    if (infos >= 0) ::close(infos);
}

// Mappings of the nodes: a maps line on a node's device with its inode,
// confirmed through map_files; one that cannot be confirmed counts as held.
void findMappings(int process, ScanTarget& target) {
    const std::string maps = readSmallFile(process, "maps", 64 << 20);
    std::string_view rest = maps;
    while (!rest.empty() && !target.allHeld()) {
        const size_t newline = rest.find('\n');
        const std::string_view text = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        // `text` and the parsed range are views into `maps`, which must outlive them.
        const auto line = parseProcessMapsLine(text);
        if (!line) continue;
        const auto [from, to] = target.byInode.equal_range(line->inode);
        for (auto it = from; it != to; ++it) {
            const size_t index = it->second;
            const auto& file = target.files[index];
            if (target.held[index] || !mapsLineMayMap(*line, file.node, file.superblockDevice)) continue;
            // Copied because fstatat needs a terminated name; the range, such as 7f10-7f20, is
            // also the entry's name in map_files.
            const std::string range(line->range);
            struct stat status {};
            const int mapped = ::openat(process, "map_files", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const bool examined = mapped >= 0 && ::fstatat(mapped, range.c_str(), &status, 0) == 0;
            if (mapped >= 0) ::close(mapped);
            if (!examined || (static_cast<uint64_t>(status.st_dev) == file.node.device &&
                              static_cast<uint64_t>(status.st_ino) == file.node.inode))
                target.hold(index);
        }
    }
}

}  // namespace

// Splits on runs of blanks and ignores the path. A line `7f10-7f20 r--s 00000000 08:01 1234 /a`
// gives the range, makedev(8, 1) and inode 1234: device parts are hexadecimal, the inode decimal.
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
    // Twelve bits of major and twenty of minor are what a Linux device number holds.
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
    // The mask is tested too, as an older kernel can succeed without filling the field.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) == 0 && (extended.stx_mask & STATX_MNT_ID))
        return extended.stx_mnt_id;
#else
    (void)fd;
#endif
    return std::nullopt;
}

std::optional<std::vector<bool>> fileHolders(
    const std::vector<std::pair<StorageGuardNodeID, std::optional<uint64_t>>>& files) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return std::nullopt;
    DIR* processes = ::fdopendir(proc);
    if (!processes) {
        ::close(proc);
        return std::nullopt;
    }
    ScanTarget target = scanTarget(files);
    // An empty list counts as all held at once, so the loop does not run and the answer is empty.
    while (!target.allHeld()) {
        const dirent* entry = ::readdir(processes);
        if (!entry) break;
        if (!allDigits(entry->d_name)) continue;
        // Opened once, so that both searches read the same process even if its number is used
        // again meanwhile.
        const int process = ::openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (process < 0) continue;  // exited meanwhile
        findDescriptors(process, target);
        findMappings(process, target);
        ::close(process);
    }
    ::closedir(processes);
    return target.held;
}

bool fileHoldersAbsent(const StorageGuardNodeID& node, std::optional<uint64_t> mountID) {
    const auto held = fileHolders({{node, mountID}});
    // No answer from the scan reads as not absent; front() is valid because one file was asked
    // for.
    return held && !held->front();
}

}  // namespace tessarine
