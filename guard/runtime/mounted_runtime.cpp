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
#include <set>
#include <string_view>

#include "platform/files/loop_devices.h"
#include "platform/files/module_mounts.h"
#include "platform/files/mount_root.h"
#include "platform/ipc/peer_process.h"

namespace tessarine {

namespace {

uint64_t nowSeconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::optional<StorageGuardMountTable> mountedTessarineFileSystems(const std::vector<std::string>& extraRoots) {
    // A table with a line it cannot read may hide a mount: unreadable.
    const std::optional<ModuleMounts> table = currentModuleMounts();
    if (!table || !table->wellFormed) return std::nullopt;
    StorageGuardMountTable mounts;
    std::map<uint32_t, std::vector<std::string>> rootsByOwner;
    for (const MountEntry& entry : table->mounts) {
        std::optional<uint32_t> owner;
        if (const auto text = entry.superOption("user_id")) {
            uint32_t uid = 0;
            if (std::from_chars(text->data(), text->data() + text->size(), uid).ptr == text->data() + text->size())
                owner = uid;
        }
        bool underRoot = std::any_of(extraRoots.begin(), extraRoots.end(),
                                     [&](const std::string& root) { return liesBelow(entry.mountPoint, root); });
        if (!underRoot && owner) {
            auto roots = rootsByOwner.find(*owner);
            if (roots == rootsByOwner.end()) {
                auto looked = mountRootsOfUser(*owner);
                if (!looked) return std::nullopt;
                roots = rootsByOwner.emplace(*owner, std::move(*looked)).first;
            }
            underRoot = std::any_of(roots->second.begin(), roots->second.end(),
                                    [&](const std::string& root) { return liesBelow(entry.mountPoint, root); });
            // Root mounts under sudo for the user who ran it, in /media/<that user>.
            underRoot = underRoot || (*owner == 0 && liesBelow(entry.mountPoint, "/media"));
        }
        if (!underRoot) continue;
        const StorageGuardNativeMount mount{entry.source, static_cast<int32_t>(entry.mountID),
                                            static_cast<int32_t>(makedev(entry.major, entry.minor)), entry.readOnly(),
                                            owner};
        if (!mounts.emplace(entry.mountPoint, mount).second) return std::nullopt;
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
        const std::optional<std::string> path = loopBackingFile(name);
        if (!path || !path->starts_with("/")) continue;  // not attached
        if (path->ends_with(" (deleted)")) continue;
        images["/dev/" + name] = *path;
    }
    ::closedir(devices);
    return images;
}

namespace {

// Releases the flags an earlier run journaled, except on storages still
// mounted under a root by root or by the user the flag was set for; answers
// those (adopted). An entry that names no user (an older journal) counts the
// flagged file's owner as that user.
StorageGuardMountLeases::AdoptedFlags adoptJournaledFlags(const std::string& journal,
                                                          const std::vector<std::string>& roots,
                                                          const ImmutableFlagEnforcer::Log& log) {
    const auto table = mountedTessarineFileSystems(roots);
    // Device and inode → the file's owner and the owners of mounts naming it.
    std::map<std::pair<uint64_t, uint64_t>, std::pair<uint32_t, std::set<uint32_t>>> mounted;
    if (table) {
        const auto images = diskImageSources();
        for (const auto& [point, mount] : *table) {
            std::string source = mount.source;
            if (source.starts_with("/dev/")) {
                if (!images || !images->contains(source)) continue;
                source = images->at(source);
            }
            struct stat status {};
            if (!mount.owner || ::stat(source.c_str(), &status) != 0) continue;
            auto& item = mounted[{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)}];
            item.first = static_cast<uint32_t>(status.st_uid);
            item.second.insert(*mount.owner);
        }
    }
    StorageGuardMountLeases::AdoptedFlags adopted;
    ImmutableFlagEnforcer::releaseJournaled(journal, log, [&](const ImmutableFlagJournalEntry& entry) {
        // Without a readable mount table nothing is released.
        if (!table) return true;
        const auto found = mounted.find({entry.node.device, entry.node.inode});
        if (found == mounted.end()) return false;
        const auto& [fileOwner, owners] = found->second;
        const uint32_t user = entry.user.value_or(fileOwner);
        if (!owners.contains(0) && !owners.contains(user)) return false;
        adopted[{entry.node.device, entry.node.inode}] = user;
        return true;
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
                                                       std::function<void(StorageGuardIndexState)> reportIndex,
                                                       std::shared_ptr<MonotonicClock> clock)
    : extraMountRoots_(std::move(extraMountRoots)),
      probeExecutable_(std::move(probeExecutable)),
      log_(std::move(log)),
      adopted_(adoptJournaledFlags(stateDirectory + "/immutable.json", extraMountRoots_, log_)),
      enforcer_(stateDirectory + "/immutable.json", [this](const std::string& line) { logLine(line); }),
      leases_(
          memory_,
          {[this](const auto& captures) { return enforcer_.apply(captures); },
           [](const StorageGuardCapturedStorage& captured) {
               return fileHoldersAbsent(captured.node, mountIDOf(captured.descriptors.front()));
           },
           [this](StorageGuardMountPeer peer, std::shared_ptr<const StorageGuardCapturedStorage> captured,
                  StorageGuardMountLeases::ProbeDone done) { startProbe(peer, std::move(captured), std::move(done)); },
           [this] { return mountedTessarineFileSystems(extraMountRoots_); }, [] { return diskImageSources(); },
           [] { return nowSeconds(); }, [](int32_t pid) { return processStartTicks(pid); }, std::move(reportIndex),
           [this](const std::string& line) { logLine(line); }}),
      worker_("com.ombrix.tessarinemount.guard.mounted", std::move(clock)),
      operations_(memory_, worker_,
                  {[this] { leases_.refreshInventory(); }, [this] { return leases_.instance(); },
                   [this] { return leases_.ready(); }, storageGuardHomeDirectory,
                   [this](const std::string& line) { logLine(line); }}) {
    leases_.adopt(adopted_);
}

void StorageGuardMountedRuntime::logLine(const std::string& line) {
    if (!requester_) return log_(line);
    if (auto admitted = requestLines_.admit(*requester_, nowSeconds(), line)) log_(*admitted);
}

// The probe may wait until its deadline (a path into the requester's own FUSE
// folder); it runs on a thread of its own so that the queue, and every other
// client's reserve and status, never waits for it.
void StorageGuardMountedRuntime::startProbe(StorageGuardMountPeer peer,
                                            std::shared_ptr<const StorageGuardCapturedStorage> captured,
                                            StorageGuardMountLeases::ProbeDone done) {
    auto work = [this, peer, captured, done]() mutable {
        std::optional<StorageGuardProbeAnswer> answer;
        if (const auto credentials = peerCredentials(peer.pid, peer.uid))
            answer = probeStorageAs(probeExecutable_, *credentials, captured->path, kReadProbeDeadline,
                                    stopProbes_.get_token());
        worker_.async([this, uid = peer.uid, answer, done = std::move(done)] {
            const RequestScope scope(*this, uid);
            done(answer);
        });
        captured.reset();
        std::lock_guard hold(probesLock_);
        --probesRunning_;
        probesChanged_.notify_all();
    };
    {
        std::lock_guard hold(probesLock_);
        ++probesRunning_;
    }
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        {
            std::lock_guard hold(probesLock_);
            --probesRunning_;
        }
        done(std::nullopt);
    }
}

StorageGuardMountedRuntime::~StorageGuardMountedRuntime() {
    if (watcher_.joinable()) {
        [[maybe_unused]] ssize_t written = ::write(stopWatching_[1], "x", 1);
        watcher_.join();
    }
    for (int fd : stopWatching_)
        if (fd >= 0) ::close(fd);
    stopProbes_.request_stop();
    {
        std::unique_lock hold(probesLock_);
        probesChanged_.wait(hold, [this] { return probesRunning_ == 0; });
    }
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
    for (;;) {
        pollfd stop{stopWatching_[0], POLLIN, 0};
        if (::poll(&stop, 1, 3000) > 0 && (stop.revents & POLLIN)) break;
        worker_.async([this] { leases_.refreshInventory(); });
    }
}

void StorageGuardMountedRuntime::mountsChanged() {
    memory_->invalidateOperations();
    worker_.async([this] {
        if (leases_.started()) leases_.forceRefresh();
    });
}

void StorageGuardMountedRuntime::updateMount(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid,
                                             const Uuid& instance, std::function<bool()> stillWanted,
                                             std::function<void(StorageGuardMountReply)> reply) {
    worker_.async([=, this] {
        if (stillWanted && !stillWanted()) return;
        const RequestScope scope(*this, uid);
        leases_.update(request, uid, pid, instance, stillWanted, [reply, action = request.action](auto answer) {
            const bool reserved = action == StorageGuardMountRequest::Action::reserve && answer.accepted;
            reply(std::move(answer));
            if (reserved) storageGuardCrashPoint("reserve-replied");
        });
    });
}

void StorageGuardMountedRuntime::issueOperation(const StorageGuardOperationRequest& request, const Uuid& instance,
                                                StorageGuardManagedOperations::Actor actor, const Uuid& owner,
                                                StorageGuardManagedOperations::Live live,
                                                StorageGuardManagedOperations::Reply reply) {
    worker_.async([=, this] {
        const RequestScope scope(*this, actor.uid);
        operations_.issue(request, instance, actor, owner, live, reply);
    });
}

void StorageGuardMountedRuntime::issueCreationCleanup(const StorageGuardOperationSpec& spec, const Uuid& instance,
                                                      std::vector<uint8_t> token, const Uuid& owner,
                                                      StorageGuardManagedOperations::Live live,
                                                      StorageGuardManagedOperations::Reply reply) {
    worker_.async([=, this, token = std::move(token)] {
        operations_.issueCreationCleanup(spec, instance, token, owner, live, reply);
    });
}

void StorageGuardMountedRuntime::finishOperation(const StorageGuardOperationEnd& end, const Uuid& owner,
                                                 const Uuid& instance, StorageGuardManagedOperations::Reply reply) {
    worker_.async([=, this] { reply(operations_.finish(end, owner, instance)); });
}

void StorageGuardMountedRuntime::inspectOperation(const StorageGuardOperationSpec& spec, const Uuid& instance,
                                                  std::function<void(StorageGuardOperationInspection)> reply) {
    worker_.async([=, this] { reply(operations_.inspect(spec, instance)); });
}

void StorageGuardMountedRuntime::disconnectOperations(const Uuid& owner) { operations_.disconnect(owner); }

size_t StorageGuardMountedRuntime::operationCaptureCount() {
    size_t count = 0;
    worker_.sync([&] { count = operations_.captureCount(); });
    return count;
}

size_t StorageGuardMountedRuntime::leaseCount() {
    size_t count = 0;
    worker_.sync([&] { count = leases_.count(); });
    return count;
}

}  // namespace tessarine
