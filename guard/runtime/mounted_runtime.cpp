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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string_view>

#include "guard/runtime/closed_storage_file_systems.h"
#include "guard/runtime/crash_point.h"
#include "guard/runtime/storage_file_walk.h"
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
        const std::optional<uint32_t> owner = fuseMountOwner(entry);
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
// those (adopted), and on those `closed` keeps. An entry that names no user
// (an older journal) counts the flagged file's owner as that user.
StorageGuardMountLeases::AdoptedFlags adoptJournaledFlags(
    const std::string& journal, const std::vector<std::string>& roots, const ImmutableFlagEnforcer::Log& log,
    const std::function<bool(const ImmutableFlagJournalEntry&)>& closed) {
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
        if (found == mounted.end()) return closed(entry);
        const auto& [fileOwner, owners] = found->second;
        const uint32_t user = entry.user.value_or(fileOwner);
        if (!owners.contains(0) && !owners.contains(user)) return closed(entry);
        adopted[{entry.node.device, entry.node.inode}] = user;
        return true;
    });
    return adopted;
}

bool liesInClosedScope(const std::vector<std::string>& roots, const std::string& path) {
    return roots.empty() ||
           std::any_of(roots.begin(), roots.end(), [&](const std::string& root) { return liesBelow(path, root); });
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
                                                       std::shared_ptr<MonotonicClock> clock,
                                                       StorageGuardClosedStorageScope closedScope)
    : extraMountRoots_(std::move(extraMountRoots)),
      probeExecutable_(std::move(probeExecutable)),
      log_(std::move(log)),
      adopted_(adoptJournaledFlags(stateDirectory + "/immutable.json", extraMountRoots_, log_,
                                   [&](const ImmutableFlagJournalEntry& entry) {
                                       // A closed storage's flag stays while protection stays on.
                                       if (!closedScope.protectedAtStart || entry.bindMount ||
                                           !isStorageFileName(lastPathComponent(entry.path)) ||
                                           !liesInClosedScope(closedScope.roots, entry.path))
                                           return false;
                                       closedAtStart_.push_back(entry.path);
                                       closedNodesAtStart_.insert(entry.node);
                                       return true;
                                   })),
      enforcer_(stateDirectory + "/immutable.json", [this](const std::string& line) { logLine(line); }),
      closedScope_(std::move(closedScope)),
      closed_({[](const std::vector<const StorageGuardCapturedStorage*>& captures) {
                   std::vector<std::pair<StorageGuardNodeID, std::optional<uint64_t>>> files;
                   for (const auto* captured : captures)
                       files.emplace_back(captured->node, mountIDOf(captured->descriptors.front()));
                   // Unreadable /proc: every file counts as held.
                   return fileHolders(files).value_or(std::vector<bool>(captures.size(), true));
               },
               [this](const StorageGuardCapturedStorage& captured) {
                   return closedDevices_.contains(captured.node.device) && inClosedScope(captured.path);
               }}),
      leases_(
          memory_,
          {[this](const auto& captures) {
               leaseCaptures_ = captures;
               if (closedOn_)
                   for (const auto& captured : captures) closed_.adopt(captured);
               return applyFlags();
           },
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
                   [this](const std::string& line) { logLine(line); },
                   [this](const StorageGuardNodeID& source, const std::function<int()>& call) {
                       return enforcer_.withFlagLifted(source, call);
                   },
                   [this] { tendClosed(); }}) {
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
    // Neither the watch nor the walk posts to the queue from here on.
    worker_.sync([this] {
        closedWatch_.reset();
        closedWalk_ = std::jthread();
    });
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
        worker_.async([this] {
            leases_.refreshInventory();
            tendClosed();
        });
    }
}

// Lease captures first: where a closed storage is also mounted, the flag is
// the lease's (journaled for its user).
StorageGuardNodeSet StorageGuardMountedRuntime::applyFlags() {
    auto desired = leaseCaptures_;
    if (closedOn_) {
        const auto closed = closed_.captures();
        desired.insert(desired.end(), closed.begin(), closed.end());
    }
    StorageGuardNodeSet failed = enforcer_.apply(desired);
    std::erase_if(failed, [this](const StorageGuardNodeID& node) {
        return std::none_of(leaseCaptures_.begin(), leaseCaptures_.end(),
                            [&](const auto& captured) { return captured->node == node; });
    });
    return failed;
}

bool StorageGuardMountedRuntime::inClosedScope(const std::string& path) const {
    return liesInClosedScope(closedScope_.roots, path);
}

void StorageGuardMountedRuntime::setClosedStorageProtection(bool enabled) {
    memory_->setEnabled(enabled);
    worker_.async([this, enabled] { switchClosedProtection(enabled); });
}

void StorageGuardMountedRuntime::switchClosedProtection(bool enabled) {
    if (enabled == closedOn_ && closedNodesAtStart_.empty()) return;
    closedOn_ = enabled;
    if (!enabled) {
        closedWatch_.reset();
        closedWalk_ = std::jthread();
        walkRunning_ = walkAgain_ = false;
        closed_.clear();
        {
            std::lock_guard hold(pendingLock_);
            pendingClosed_.clear();
        }
        closedDevices_.clear();
    } else if (!closedWatch_) {
        auto choice = currentClosedStorageFileSystems();
        std::vector<ClosedStorageFileSystem> watched;
        for (const auto& fileSystem : choice.taken) {
            // With roots, only the file systems that hold them.
            const bool holdsRoot =
                closedScope_.roots.empty() ||
                std::any_of(closedScope_.roots.begin(), closedScope_.roots.end(), [&](const std::string& root) {
                    struct stat status {};
                    return ::stat(root.c_str(), &status) == 0 && uint64_t(status.st_dev) == fileSystem.device;
                });
            if (!holdsRoot) continue;
            closedDevices_.insert(fileSystem.device);
            watched.push_back(fileSystem);
        }
        if (closedScope_.roots.empty())
            for (const auto& line : choice.leftOut) logLine("Closed storages are not protected on " + line);
        std::vector<std::string> unwatched;
        closedWatch_ = std::make_unique<StorageFileWatch>(
            watched,
            StorageFileWatch::Handlers{[this](const std::string& path) {
                                           // No room: the walk finds it.
                                           if (!queueClosedPath(path)) worker_.async([this] { requestClosedWalk(); });
                                       },
                                       [this] {
                                           worker_.async([this] {
                                               logLine(
                                                   "Storage files appeared faster than they could be followed; "
                                                   "looking through the file systems again");
                                               requestClosedWalk();
                                           });
                                       },
                                       [this] {
                                           worker_.async([this] {
                                               if (!std::exchange(unresolvedTold_, true))
                                                   logLine(
                                                       "Cannot open the folders of new storage files from their "
                                                       "handles; looking through the file systems instead");
                                               requestClosedWalk();
                                           });
                                       }},
            unwatched);
        for (const auto& line : unwatched) logLine("Cannot follow new storage files on " + line);
        logLine("Closed storage protection on: following new storage files on " + std::to_string(watched.size()) +
                " file systems");
        for (const auto& path : closedAtStart_) queueClosedPath(path);
        requestClosedWalk();
        for (const auto& captured : leaseCaptures_) closed_.adopt(captured);
    }
    // What an earlier run flagged and this one did not take again goes, once.
    if (!closedNodesAtStart_.empty()) {
        admitClosed();
        enforcer_.releaseStale([this](const ImmutableFlagJournalEntry& entry) {
            return closedNodesAtStart_.contains(entry.node) && !closed_.holds(entry.node);
        });
        closedNodesAtStart_.clear();
        closedAtStart_.clear();
    }
    applyFlags();
    if (!enabled) logLine("Closed storage protection off: the flags of closed storages are cleared");
}

void StorageGuardMountedRuntime::requestClosedWalk() {
    if (!closedOn_) return;
    if (walkRunning_) {
        walkAgain_ = true;
        return;
    }
    startClosedWalk();
}

void StorageGuardMountedRuntime::startClosedWalk() {
    walkRunning_ = true;
    std::vector<ClosedStorageFileSystem> places;
    if (closedScope_.roots.empty()) {
        for (const auto& fileSystem : currentClosedStorageFileSystems().taken)
            if (closedDevices_.contains(fileSystem.device)) places.push_back(fileSystem);
    } else {
        for (const auto& root : closedScope_.roots) places.push_back({root, 0, {}});
    }
    closedWalk_ = std::jthread([this, places](std::stop_token stop) {
        // The walk waits for room rather than pass a file by.
        const auto result = walkForStorageFiles(
            places,
            [this, &stop](const std::string& path) {
                while (!queueClosedPath(path) && !stop.stop_requested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            },
            stop);
        if (stop.stop_requested()) return;
        const std::string summary = "Looked through " + std::to_string(places.size()) +
                                    " file systems for closed storages: " + std::to_string(result.entries) +
                                    " entries, " + std::to_string(result.found) + " storage files" +
                                    (result.complete ? "" : " (cut short at the walk's bounds)");
        worker_.async([this, summary] {
            logLine(summary);
            walkRunning_ = false;
            if (std::exchange(walkAgain_, false)) worker_.postAfter(kClosedWalkPause, [this] { requestClosedWalk(); });
        });
    });
}

bool StorageGuardMountedRuntime::queueClosedPath(const std::string& path) {
    std::lock_guard hold(pendingLock_);
    if (pendingClosed_.size() >= kPendingClosedPaths) return false;
    pendingClosed_.emplace(path, 0);
    if (admitScheduled_) return true;
    admitScheduled_ = true;
    worker_.async([this] {
        if (admitClosed()) applyFlags();
    });
    return true;
}

// A file some process holds open is looked at again on the next few rounds.
bool StorageGuardMountedRuntime::admitClosed() {
    constexpr unsigned kAttempts = 20;
    std::map<std::string, unsigned> waiting;
    {
        std::lock_guard hold(pendingLock_);
        waiting.swap(pendingClosed_);
        admitScheduled_ = false;
    }
    if (!closedOn_) return false;
    std::vector<std::string> paths;
    std::vector<unsigned> tries;
    for (const auto& [path, attempts] : waiting)
        if (inClosedScope(path)) {
            paths.push_back(path);
            tries.push_back(attempts);
        }
    const auto admissions = closed_.admit(paths);
    std::map<std::string, unsigned> retry;
    bool taken = false;
    for (size_t at = 0; at < paths.size(); ++at) {
        if (admissions[at] == StorageGuardClosedStorages::Admission::taken) {
            logLine("Closed storage " + paths[at] + " is protected");
            taken = true;
        } else if (admissions[at] == StorageGuardClosedStorages::Admission::inUse && tries[at] + 1 < kAttempts)
            retry.emplace(paths[at], tries[at] + 1);
    }
    std::lock_guard hold(pendingLock_);
    for (auto& [path, attempts] : retry)
        if (pendingClosed_.size() < kPendingClosedPaths) pendingClosed_.emplace(path, attempts);
    return taken;
}

// Every few seconds: captures whose file left go, waiting files are tried
// again. A storage whose folder was renamed (its own flag kept it in place),
// or that a permitted call moved, is taken again at its new path before the
// flags are brought in line, so that its flag never lifts; one a permitted
// call deleted or replaced goes. The flags are brought in line only for a
// change: the inventory just before did so for the rest, and restored any
// flag cleared behind its back.
void StorageGuardMountedRuntime::tendClosed() {
    if (!closedOn_) return;
    const auto left = closed_.dropLeft();
    for (const auto& captured : left) {
        StorageGuardCaptureError error{};
        const auto moved = captured->recaptured(error);
        if (moved && inClosedScope(moved->path) &&
            closed_.adopt(moved) == StorageGuardClosedStorages::Admission::taken) {
            logLine("Closed storage " + captured->path + " is protected at " + moved->path);
            continue;
        }
        logLine("Closed storage " + captured->path + " left its place");
    }
    if (admitClosed() || !left.empty()) applyFlags();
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

void StorageGuardMountedRuntime::performOperation(const StorageGuardOperationCall& call, const Uuid& owner,
                                                  uint32_t uid, int32_t pid, const Uuid& instance,
                                                  std::function<void(StorageGuardOperationCallReply)> reply) {
    worker_.async([=, this] {
        const RequestScope scope(*this, uid);
        const auto requester = peerCredentials(pid, uid);
        if (!requester) return reply({instance, EPERM});
        reply(operations_.perform(call, owner, *requester, instance));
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

}  // namespace tessarine
