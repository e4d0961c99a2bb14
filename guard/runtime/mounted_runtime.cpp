#include "guard/runtime/mounted_runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>

#include "platform/files/mount_root.h"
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

// An open descriptor on the node, other than O_PATH (which reaches no
// contents). The inode number comes from fdinfo, so descriptors on other
// files, FUSE ones included, are never followed; only a matching number is
// confirmed by stat.
bool descriptorsHold(int process, const StorageGuardNodeID& node) {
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
        if (inode && *inode != node.inode) continue;
        if (!sameNode(::dirfd(entries), entry->d_name, node)) continue;
        const auto flags = fieldNumber(info, "flags:", 8);
        if (flags && (*flags & 010000000)) continue;
        found = true;
        break;
    }
    ::closedir(entries);
    if (infos >= 0) ::close(infos);
    return found;
}

// A mapping of the node, by the device and inode that maps lists; a match is
// confirmed through map_files (the device maps shows is the superblock's).
bool mappingsHold(int process, const StorageGuardNodeID& node) {
    const std::string maps = readSmallFile(process, "maps", 64 << 20);
    std::string_view rest = maps;
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        // range perms offset dev inode path
        size_t field = 0, position = 0;
        std::string_view fields[5];
        while (field < 5 && position < line.size()) {
            while (position < line.size() && line[position] == ' ') ++position;
            const size_t end = std::min(line.find(' ', position), line.size());
            fields[field++] = line.substr(position, end - position);
            position = end;
        }
        if (field < 5) continue;
        uint64_t inode = 0;
        if (std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), inode).ec != std::errc() ||
            inode != node.inode)
            continue;
        const std::string range(fields[0]);
        struct stat status {};
        const int mapped = ::openat(process, "map_files", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool examined = mapped >= 0 && ::fstatat(mapped, range.c_str(), &status, 0) == 0;
        if (mapped >= 0) ::close(mapped);
        if (!examined) return true;  // cannot tell: counts as held
        if (static_cast<uint64_t>(status.st_dev) == node.device && static_cast<uint64_t>(status.st_ino) == node.inode)
            return true;
    }
    return false;
}

uint64_t nowSeconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

bool fileHoldersAbsent(const StorageGuardNodeID& node) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    DIR* processes = ::fdopendir(proc);
    if (!processes) {
        ::close(proc);
        return false;
    }
    bool absent = true;
    while (dirent* entry = ::readdir(processes)) {
        if (!allDigits(entry->d_name)) continue;
        const int process = ::openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (process < 0) continue;  // exited meanwhile
        const bool held = descriptorsHold(process, node) || mappingsHold(process, node);
        ::close(process);
        if (held) {
            absent = false;
            break;
        }
    }
    ::closedir(processes);
    return absent;
}

std::optional<StorageGuardMountTable> mountedTessarineFileSystems(const std::vector<std::string>& extraRoots) {
    std::ifstream table("/proc/self/mountinfo");
    if (!table) return std::nullopt;
    StorageGuardMountTable mounts;
    std::map<uint32_t, std::vector<std::string>> rootsByOwner;
    std::string line;
    while (std::getline(table, line)) {
        const auto entry = parseMountInfoLine(line);
        if (!entry) return std::nullopt;
        if (entry->fileSystemType != "fuse.tessarine") continue;
        bool underRoot = std::any_of(extraRoots.begin(), extraRoots.end(),
                                     [&](const std::string& root) { return liesBelow(entry->mountPoint, root); });
        if (!underRoot) {
            const auto owner = entry->superOption("user_id");
            uint32_t uid = 0;
            if (owner && std::from_chars(owner->data(), owner->data() + owner->size(), uid).ptr ==
                             owner->data() + owner->size()) {
                auto roots = rootsByOwner.find(uid);
                if (roots == rootsByOwner.end()) roots = rootsByOwner.emplace(uid, mountRootsOfUser(uid)).first;
                underRoot = std::any_of(roots->second.begin(), roots->second.end(),
                                        [&](const std::string& root) { return liesBelow(entry->mountPoint, root); });
            }
        }
        if (!underRoot) continue;
        const StorageGuardNativeMount mount{entry->source, static_cast<int32_t>(entry->mountID),
                                            static_cast<int32_t>(makedev(entry->major, entry->minor)),
                                            entry->readOnly()};
        if (!mounts.emplace(entry->mountPoint, mount).second) return std::nullopt;
    }
    return mounts;
}

std::optional<std::map<std::string, std::string>> diskImageSources() {
    DIR* devices = ::opendir("/sys/block");
    if (!devices) return std::nullopt;
    std::map<std::string, std::string> images;
    while (dirent* entry = ::readdir(devices)) {
        const std::string name = entry->d_name;
        if (!name.starts_with("loop")) continue;
        std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
        std::string path;
        if (!backing || !std::getline(backing, path) || !path.starts_with("/")) continue;  // not attached
        if (path.ends_with(" (deleted)")) continue;
        images["/dev/" + name] = path;
    }
    ::closedir(devices);
    return images;
}

namespace {

StorageGuardNodeID sourceNode(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return {};
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0};
}

// Releases the flags an earlier run journaled, except on storages still
// mounted under a root; answers those (adopted).
std::set<std::pair<uint64_t, uint64_t>> adoptJournaledFlags(const std::string& journal,
                                                            const std::vector<std::string>& roots,
                                                            const ImmutableFlagEnforcer::Log& log) {
    const auto table = mountedTessarineFileSystems(roots);
    std::set<std::pair<uint64_t, uint64_t>> mounted;
    if (table) {
        const auto images = diskImageSources();
        for (const auto& [point, mount] : *table) {
            std::string source = mount.source;
            if (source.starts_with("/dev/")) {
                if (!images || !images->contains(source)) continue;
                source = images->at(source);
            }
            const auto node = sourceNode(source);
            if (node.inode != 0) mounted.insert({node.device, node.inode});
        }
    }
    std::set<std::pair<uint64_t, uint64_t>> adopted;
    ImmutableFlagEnforcer::releaseJournaled(journal, log, [&](const StorageGuardNodeID& node) {
        // Without a readable mount table nothing is released.
        const bool keep = !table || mounted.contains({node.device, node.inode});
        if (keep && table) adopted.insert({node.device, node.inode});
        return keep;
    });
    return adopted;
}

}  // namespace

bool selfTestImmutableProtection(const std::string& stateDirectory, std::string& reason) {
    const std::string probe = stateDirectory + "/probe";
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        reason = "cannot create " + probe + ": " + std::strerror(errno);
        return false;
    }
    int flags = 0;
    bool set = false;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        reason = std::string("cannot read file flags: ") + std::strerror(errno);
    } else if (flags |= FS_IMMUTABLE_FL; ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
        reason = std::string("cannot set the immutable flag: ") + std::strerror(errno);
    } else {
        set = true;
    }
    bool refused = false;
    if (set) {
        const int writer = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
        const int writeError = errno;
        if (writer >= 0) ::close(writer);
        const bool unlinked = ::unlink(probe.c_str()) == 0;
        const int unlinkError = errno;
        refused = writer < 0 && writeError == EPERM && !unlinked && unlinkError == EPERM;
        if (!refused) reason = "the immutable flag does not refuse writing and unlinking";
        flags &= ~FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            reason = std::string("cannot clear the probe's immutable flag: ") + std::strerror(errno);
            refused = false;
        }
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return refused;
}

StorageGuardMountedRuntime::StorageGuardMountedRuntime(const std::string& stateDirectory, std::string probeExecutable,
                                                       std::vector<std::string> extraMountRoots,
                                                       ImmutableFlagEnforcer::Log log,
                                                       std::function<void(StorageGuardIndexState)> reportIndex)
    : extraMountRoots_(std::move(extraMountRoots)),
      log_(std::move(log)),
      adopted_(adoptJournaledFlags(stateDirectory + "/immutable.json", extraMountRoots_, log_)),
      enforcer_(stateDirectory + "/immutable.json", log_),
      leases_(memory_, {[this](const auto& captures) { return enforcer_.apply(captures); },
                        [](const std::string& path) {
                            struct stat status {};
                            if (::stat(path.c_str(), &status) != 0) return false;
                            return fileHoldersAbsent(
                                {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0});
                        },
                        [probe = std::move(probeExecutable)](StorageGuardMountPeer peer,
                                                             const StorageGuardCapturedStorage& captured) {
                            // Root reads every file (and could set the flag itself): no probe.
                            if (peer.uid == 0) return true;
                            const auto credentials = peerCredentials(peer.pid, peer.uid);
                            return credentials && probeReadableBy(probe, *credentials, captured);
                        },
                        [this] { return mountedTessarineFileSystems(extraMountRoots_); },
                        [] { return diskImageSources(); }, [] { return nowSeconds(); },
                        [](int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); },
                        [report = std::move(reportIndex)](bool ready) {
                            report(StorageGuardIndexState{ready, {}});
                        },
                        log_}) {
    leases_.adopt(adopted_);
}

StorageGuardMountedRuntime::~StorageGuardMountedRuntime() {
    if (watcher_.joinable()) {
        [[maybe_unused]] ssize_t written = ::write(stopWatching_[1], "x", 1);
        watcher_.join();
    }
    for (int fd : stopWatching_)
        if (fd >= 0) ::close(fd);
    worker_.drain();
}

void StorageGuardMountedRuntime::start(const Uuid& instance) {
    bool first = false;
    worker_.sync([&] {
        first = !leases_.started();
        leases_.start(instance);
    });
    if (first && ::pipe2(stopWatching_, O_CLOEXEC) == 0) watcher_ = std::thread([this] { watchMounts(); });
}

void StorageGuardMountedRuntime::reconcileBeforeExit() {
    worker_.sync([this] {
        if (leases_.started()) leases_.refreshInventory();
    });
}

void StorageGuardMountedRuntime::watchMounts() {
    const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    for (;;) {
        pollfd entries[2] = {{stopWatching_[0], POLLIN, 0}, {table, POLLPRI, 0}};
        const int ready = ::poll(entries, table >= 0 ? 2 : 1, 3000);
        if (ready > 0 && (entries[0].revents & POLLIN)) break;
        if (table >= 0 && (entries[1].revents & (POLLPRI | POLLERR))) {
            ::lseek(table, 0, SEEK_SET);
            char discard[4096];
            while (::read(table, discard, sizeof discard) > 0) {
            }
            // A mount or unmount: permits end and the picture is stale until refreshed.
            memory_->invalidateOperations();
            worker_.async([this] { leases_.forceRefresh(); });
        } else {
            worker_.async([this] { leases_.refreshInventory(); });
        }
    }
    if (table >= 0) ::close(table);
}

void StorageGuardMountedRuntime::updateMount(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid,
                                             const Uuid& instance, std::function<bool()> stillWanted,
                                             std::function<void(StorageGuardMountReply)> reply) {
    worker_.async([=, this] {
        if (stillWanted && !stillWanted()) return;
        const auto answer = leases_.update(request, uid, pid, instance);
        reply(answer);
        if (request.action == StorageGuardMountRequest::Action::reserve && answer.accepted)
            storageGuardCrashPoint("reserve-replied");
    });
}

size_t StorageGuardMountedRuntime::leaseCount() {
    size_t count = 0;
    worker_.sync([&] { count = leases_.count(); });
    return count;
}

}  // namespace tessarine
