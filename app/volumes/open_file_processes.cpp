/*
 * Finds the processes that hold descriptors inside a mount point by walking a table laid out like
 * /proc. processesWithOpenFiles goes through the numbered folders and asks openFilePaths for the
 * paths of each; that function reads the links under fd, passes over those that are not absolute
 * paths and strips the mark of removed files. Only a process with at least one match has its name
 * and executable looked up. Processes may end during the walk, so a failed read leads to a skip or
 * a fallback, not to an error.
 */
#include "app/volumes/open_file_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <functional>
#include <utility>

#include "app/runtime/localized_order.h"
#include "app/runtime/mount_texts.h"
#include "platform/files/unique_fd.h"
#include "platform/text/utf8_repair.h"

namespace tessarine {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// The text of a /proc link; none when it cannot be read in full.
std::optional<std::string> procLinkText(int directory, const char* name) {
    // readlinkat neither terminates the text nor reports a cut, so a result that fills the whole
    // buffer counts as cut. The spare byte lets a text of exactly PATH_MAX bytes through.
    char buffer[PATH_MAX + 1];
    const ssize_t length = ::readlinkat(directory, name, buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(length));
}

// Whether `path` names the node that the link `name` leads to.
bool linkLeadsTo(int directory, const char* name, const std::string& path) {
    struct stat open {
    }, named{};
    return ::fstatat(directory, name, &open, 0) == 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// A node removed while open reads as its last path and " (deleted)"; a node
// really so named is the one the link leads to.
std::string withoutDeletedMark(int directory, const char* name, std::string text) {
    // "/mnt/a (deleted)" stays whole if a file of that very name is the open node; otherwise it
    // becomes "/mnt/a".
    if (!text.ends_with(kDeletedMark) || linkLeadsTo(directory, name, text)) return text;
    text.resize(text.size() - kDeletedMark.size());
    return text;
}

std::optional<int32_t> processNumber(const char* name) {
    int32_t pid = 0;
    const char* end = name + std::char_traits<char>::length(name);
    const auto [stop, error] = std::from_chars(name, end, pid);
    // The whole name must be a positive number: "412" passes, while "412x", "self", "0" and a
    // value too large for 32 bits do not.
    if (error != std::errc() || stop != end || pid <= 0) return std::nullopt;
    return pid;
}

std::string commandName(int process) {
    UniqueFd file(::openat(process, "comm", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return {};
    char buffer[64];
    const ssize_t length = ::read(file.get(), buffer, sizeof buffer);
    if (length <= 0) return {};
    std::string_view name(buffer, static_cast<size_t>(length));
    // The kernel ends comm with a newline; left in place, it would become part of the name shown.
    if (name.ends_with('\n')) name.remove_suffix(1);
    return repairUtf8(name);
}

// Sorts by the locale's case-insensitive order, ties by `tie`; each text is
// made into a collation key once.
template <typename Item, typename Text, typename Tie>
void sortCaseInsensitively(std::vector<Item>& items, const Text& text, const Tie& tie) {
    std::vector<std::pair<std::string, Item>> keyed;
    keyed.reserve(items.size());
    for (Item& item : items) {
        std::string key = localizedCaseInsensitiveKey(text(item));
        keyed.emplace_back(std::move(key), std::move(item));
    }
    std::sort(keyed.begin(), keyed.end(), [&tie](const auto& a, const auto& b) {
        // Keys can be equal for different texts, such as names differing only in case, so `tie`
        // has to settle those for a stable result.
        if (const auto order = a.first <=> b.first; order != 0) return order < 0;
        return tie(a.second, b.second);
    });
    items.clear();
    for (auto& [key, item] : keyed) items.push_back(std::move(item));
}

}  // namespace

std::set<std::string> openFilePaths(int32_t pid, std::string_view mountPoint, const std::string& processTable) {
    std::set<std::string> paths;
    const std::string root = normalizePath(mountPoint);
    if (pid <= 0 || root.empty()) return paths;
    const int descriptors =
        ::open((processTable + "/" + std::to_string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0) return paths;
    // On success the stream owns the descriptor and closedir ends both; only on failure must it be
    // closed by hand.
    DIR* entries = ::fdopendir(descriptors);
    if (!entries) {
        ::close(descriptors);
        return paths;
    }
    const auto inside = [&root](const std::string& path) { return relativePath(path, root).has_value(); };
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        // Sockets, pipes and anonymous inodes read as "socket:[…]" and the like.
        std::optional<std::string> text = procLinkText(::dirfd(entries), entry->d_name);
        if (!text || !text->starts_with('/')) continue;
        // Only a text that may lie inside is looked up, with or without the mark.
        if (text->ends_with(kDeletedMark) && !inside(*text) &&
            !inside(text->substr(0, text->size() - kDeletedMark.size())))
            continue;
        const std::string path = withoutDeletedMark(::dirfd(entries), entry->d_name, std::move(*text));
        // Asked again on the final text, since the mark can change the answer: with root "/mnt",
        // the link text "/mnt (deleted)" lies outside, but the stripped "/mnt" is the root itself.
        if (inside(path)) paths.insert(normalizePath(path));
    }
    ::closedir(entries);
    return paths;
}

std::vector<MountedStorageProcess> processesWithOpenFiles(std::string_view mountPoint,
                                                          const std::string& processTable) {
    std::vector<MountedStorageProcess> found;
    const int table = ::open(processTable.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (table < 0) return found;
    DIR* entries = ::fdopendir(table);
    if (!entries) {
        ::close(table);
        return found;
    }
    const int32_t self = ::getpid();
    while (const dirent* entry = ::readdir(entries)) {
        const std::optional<int32_t> pid = processNumber(entry->d_name);
        if (!pid || *pid == self) continue;
        std::set<std::string> paths = openFilePaths(*pid, mountPoint, processTable);
        if (paths.empty()) continue;
        MountedStorageProcess process{*pid, {}, std::nullopt, {paths.begin(), paths.end()}};
        // If the process has ended since its links were read, this open fails and the entry is
        // still listed, under a fallback name.
        UniqueFd directory(::openat(table, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory.valid()) {
            if (std::optional<std::string> exe = procLinkText(directory.get(), "exe"))
                process.executablePath = repairUtf8(withoutDeletedMark(directory.get(), "exe", std::move(*exe)));
            process.name = commandName(directory.get());
        }
        // Without a readable comm the name is the last part of the executable's path,
        // "/usr/bin/cat" giving "cat"; without that too it is made from the pid.
        if (process.name.empty() && process.executablePath) {
            const std::string& exe = *process.executablePath;
            process.name = exe.substr(exe.rfind('/') + 1);
        }
        if (process.name.empty()) process.name = "Process " + std::to_string(*pid);
        // The set is in byte order and already free of duplicates; this puts the paths in the
        // order shown to the user.
        sortCaseInsensitively(
            process.openPaths, [](const std::string& path) -> const std::string& { return path; },
            std::less<std::string>());
        found.push_back(std::move(process));
    }
    ::closedir(entries);
    sortCaseInsensitively(
        found, [](const MountedStorageProcess& process) -> const std::string& { return process.name; },
        [](const MountedStorageProcess& a, const MountedStorageProcess& b) { return a.pid < b.pid; });
    return found;
}

}  // namespace tessarine
