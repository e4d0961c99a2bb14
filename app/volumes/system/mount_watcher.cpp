/*
 * Turns changes of the mount table into calls that name each followed mount point that has gone. A
 * Watch takes its first reading on the caller's thread; then its own thread waits, reads again,
 * compares with the reading before and queues the vanished points to a QObject of the creating
 * thread. Dropping the token stops the wait and joins that thread. The presence snapshot stands
 * apart from this: it scans once on the blocking pool and answers from that scan.
 */
#include "app/volumes/system/mount_watcher.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/kernel_mounts.h"
#include "base/errors/platform_error.h"
#include "platform/files/module_mounts.h"
#include "platform/files/mount_table_watch.h"

namespace tessarine {

FollowedMounts followedMounts(std::string_view mountInfo, const std::function<bool(const MountEntry&)>& follows) {
    FollowedMounts mounts;
    forEachMountInfoLine(mountInfo, [&](std::optional<MountEntry> entry) {
        if (entry && follows(*entry)) mounts.emplace(entry->mountID, std::move(entry->mountPoint));
    });
    return mounts;
}

std::vector<std::string> vanishedMountPoints(const FollowedMounts& before, const FollowedMounts& after) {
    std::set<std::string> stillMounted;
    for (const auto& [id, point] : after) stillMounted.insert(point);
    std::vector<std::string> vanished;
    std::set<std::string> reported;
    for (const auto& [id, point] : before) {
        // With 21:/m/a, 22:/m/b and 23:/m/b before and 30:/m/a after, /m/a is not reported because
        // mount 30 still holds it. Mount 22 reports /m/b, and 23 adds nothing since the point is
        // already in the set.
        if (after.contains(id) || stillMounted.contains(point)) continue;
        if (reported.insert(point).second) vanished.push_back(point);
    }
    return vanished;
}

std::function<bool(const MountEntry&)> tessarineMountsOf(uid_t uid, std::string root) {
    return [uid, root = std::move(root)](const MountEntry& entry) { return isUserModuleMountBelow(entry, uid, root); };
}

QCoro::Task<std::function<bool(const NativeTVCVolume&)>> nativeVolumePresenceSnapshot(std::string mountInfoPath) {
    auto scan = [mountInfoPath] {
        return mountInfoPath.empty() ? KernelMountTable::scan()
                                     : KernelMountTable::parse(readMountInfoText(mountInfoPath.c_str()));
    };
    std::vector<KernelMountTable::Entry> entries =
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(scan));
    // Copies of the returned function share this one immutable table, so copying the function does
    // not copy the entries.
    auto snapshot = std::make_shared<const std::vector<KernelMountTable::Entry>>(std::move(entries));
    co_return [snapshot](const NativeTVCVolume& volume) { return KernelMountTable::volumePresent(volume, *snapshot); };
}

// One watching thread and the observer it reports to. The context object
// lives on the main actor; news posted to it after it is gone is dropped.
class MountWatcher::Watch {
public:
    Watch(const Options& options, std::function<void(std::string)> handler)
        : handler_(std::move(handler)), table_(options.mountInfoPath, true) {
        context_ = std::make_unique<QObject>();
        if (!table_.valid()) throw PlatformError::posix(errno);
        // The first reading is taken before observe() returns: a mount that
        // goes away afterwards is always reported.
        std::string text;
        if (!table_.read(text)) throw PlatformError::posix(errno);
        FollowedMounts first = followedMounts(text, options.follows);
        // Started last, when the handler, the context and the table are in place; a check that
        // throws above leaves no thread behind.
        thread_ = std::thread([this, follows = options.follows, first = std::move(first)]() mutable {
            run(std::move(follows), std::move(first));
        });
    }

    ~Watch() {
        // stop() has to come first: run() waits without a time limit, and joining before the wait
        // is ended could block for ever.
        table_.stop();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run(std::function<bool(const MountEntry&)> follows, FollowedMounts known) {
        std::string text;
        for (;;) {
            if (table_.wait(-1) != MountTableWatch::Wait::changed || !table_.read(text)) return;
            FollowedMounts now = followedMounts(text, follows);
            for (std::string& point : vanishedMountPoints(known, now)) post(std::move(point));
            // Each reading is the base for the next comparison, so a vanished point is reported
            // once and not again at later changes.
            known = std::move(now);
        }
    }

    // Posted news never outlives the context: the thread is joined before
    // the context goes, and Qt drops what is queued for a deleted context.
    void post(std::string point) {
        QMetaObject::invokeMethod(
            context_.get(), [this, point = std::move(point)] { handler_(point); }, Qt::QueuedConnection);
    }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // context, with the calls queued for it, goes before the handler those calls use.
    std::function<void(std::string)> handler_;
    std::unique_ptr<QObject> context_;
    MountTableWatch table_;
    std::thread thread_;
};

MountWatcher::MountWatcher(Options options) : options_(std::move(options)) {}

MountWatcher::~MountWatcher() = default;

std::shared_ptr<void> MountWatcher::observe(std::function<void(std::string path)> handler) {
    return std::make_shared<Watch>(options_, std::move(handler));
}

std::shared_ptr<MountWatcher> liveMountWatcher(std::string mountRoot) {
    return std::make_shared<MountWatcher>(MountWatcher::Options{tessarineMountsOf(::getuid(), std::move(mountRoot))});
}

}  // namespace tessarine
