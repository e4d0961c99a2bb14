#include "guard/runtime/mounted_runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "platform/files/volume_facts.h"

namespace tessarine {

namespace {

bool allDigits(const char* name) {
    if (!*name) return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// O_PATH descriptors reach no contents: they do not count as holders.
bool isPathOnlyDescriptor(const std::string& process, const char* fd) {
    std::ifstream info(process + "/fdinfo/" + fd);
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return (std::stoul(octal, nullptr, 8) & 010000000) != 0;
        }
        info.ignore(4096, '\n');
    }
    return false;
}

bool holdsNode(const std::string& folder, const StorageGuardNodeID& node, bool checkPathOnly,
               const std::string& process) {
    DIR* entries = ::opendir(folder.c_str());
    if (!entries) return false;
    bool found = false;
    while (dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.') continue;
        struct stat status {};
        if (::stat((folder + "/" + entry->d_name).c_str(), &status) != 0) continue;
        if (static_cast<uint64_t>(status.st_dev) != node.device || static_cast<uint64_t>(status.st_ino) != node.inode)
            continue;
        if (checkPathOnly && isPathOnlyDescriptor(process, entry->d_name)) continue;
        found = true;
        break;
    }
    ::closedir(entries);
    return found;
}

uint64_t nowSeconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

bool fileHoldersAbsent(const StorageGuardNodeID& node) {
    DIR* processes = ::opendir("/proc");
    if (!processes) return false;
    bool absent = true;
    while (dirent* entry = ::readdir(processes)) {
        if (!allDigits(entry->d_name)) continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        if (holdsNode(process + "/fd", node, true, process) ||
            holdsNode(process + "/map_files", node, false, process)) {
            absent = false;
            break;
        }
    }
    ::closedir(processes);
    return absent;
}

std::optional<std::vector<StorageGuardMountedStorage>> mountedTessarineStorages() {
    std::ifstream table("/proc/self/mountinfo");
    if (!table) return std::nullopt;
    std::vector<StorageGuardMountedStorage> mounted;
    std::string line;
    while (std::getline(table, line)) {
        const auto entry = parseMountInfoLine(line);
        if (!entry || entry->fileSystemType != "fuse.tessarine") continue;
        struct stat status {};
        if (!entry->source.starts_with("/") || ::stat(entry->source.c_str(), &status) != 0) return std::nullopt;
        mounted.push_back(
            {entry->mountPoint, {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0}});
    }
    return mounted;
}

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
                                                       ImmutableFlagEnforcer::Log log)
    : enforcer_(stateDirectory + "/immutable.json", std::move(log)),
      leases_(memory_, {[this](const auto& captures) { return enforcer_.apply(captures); },
                        [](const std::string& path) {
                            struct stat status {};
                            if (::stat(path.c_str(), &status) != 0) return false;
                            return fileHoldersAbsent(
                                {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), 0, 0});
                        },
                        [probe = std::move(probeExecutable)](StorageGuardMountPeer peer,
                                                             const StorageGuardCapturedStorage& captured) {
                            const auto credentials = peerCredentials(peer.pid, peer.uid);
                            return credentials && probeReadableBy(probe, *credentials, captured);
                        },
                        [] { return mountedTessarineStorages(); }, [] { return nowSeconds(); }}) {}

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
    worker_.sync([&] { leases_.start(instance); });
    if (::pipe2(stopWatching_, O_CLOEXEC) == 0) watcher_ = std::thread([this] { watchMounts(); });
}

void StorageGuardMountedRuntime::refreshInventory() {
    const auto mounted = mountedTessarineStorages();
    if (!mounted) return;  // an incomplete inventory decides nothing
    leases_.reconcile(*mounted, [](int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); });
}

void StorageGuardMountedRuntime::watchMounts() {
    const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    for (;;) {
        pollfd entries[2] = {{stopWatching_[0], POLLIN, 0}, {table, POLLPRI, 0}};
        const int ready = ::poll(entries, table >= 0 ? 2 : 1, 3000);
        if (ready > 0 && (entries[0].revents & POLLIN)) break;
        if (table >= 0 && (entries[1].revents & (POLLPRI | POLLERR))) ::lseek(table, 0, SEEK_SET);
        worker_.async([this] { refreshInventory(); });
    }
    if (table >= 0) ::close(table);
}

void StorageGuardMountedRuntime::updateMount(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid,
                                             const Uuid& instance, std::function<void(StorageGuardMountReply)> reply) {
    worker_.async([=, this] { reply(leases_.update(request, uid, pid, instance)); });
}

size_t StorageGuardMountedRuntime::leaseCount() {
    size_t count = 0;
    worker_.sync([&] { count = leases_.count(); });
    return count;
}

}  // namespace tessarine
