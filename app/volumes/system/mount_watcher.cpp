#include "app/volumes/system/mount_watcher.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <thread>

#include "app/runtime/blocking_work.h"
#include "app/volumes/system/kernel_mounts.h"
#include "base/errors/platform_error.h"
#include "platform/files/module_mounts.h"
#include "platform/files/mount_root.h"

namespace tessarine {
namespace {

// The whole text of an open mountinfo file, read again from its start.
bool readAll(int fd, std::string& text) {
    text.clear();
    if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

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
        if (after.contains(id) || stillMounted.contains(point)) continue;
        if (reported.insert(point).second) vanished.push_back(point);
    }
    return vanished;
}

std::function<bool(const MountEntry&)> tessarineMountsOf(uid_t uid, std::string root) {
    return [uid, root = std::move(root)](const MountEntry& entry) {
        if (!isModuleMount(entry) || !liesBelow(entry.mountPoint, root)) return false;
        const std::optional<std::string> owner = entry.superOption("user_id");
        return owner && *owner == std::to_string(uid);
    };
}

QCoro::Task<std::function<bool(const NativeTVCVolume&)>> nativeVolumePresenceSnapshot(std::string mountInfoPath) {
    auto scan = [mountInfoPath] {
        return mountInfoPath.empty() ? KernelMountTable::scan()
                                     : KernelMountTable::parse(readMountInfoText(mountInfoPath.c_str()));
    };
    std::vector<KernelMountTable::Entry> entries =
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(scan));
    auto snapshot = std::make_shared<const std::vector<KernelMountTable::Entry>>(std::move(entries));
    co_return [snapshot](const NativeTVCVolume& volume) { return KernelMountTable::volumePresent(volume, *snapshot); };
}

// One watching thread and the observer it reports to. The context object
// lives on the main actor; news posted to it after it is gone is dropped.
class MountWatcher::Watch {
public:
    Watch(const Options& options, std::function<void(std::string)> handler) : handler_(std::move(handler)) {
        context_ = std::make_unique<QObject>();
        mountInfo_ = ::open(options.mountInfoPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (mountInfo_ < 0) throw PlatformError::posix(errno);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) {
            const int error = errno;
            closeQuietly(mountInfo_);
            throw PlatformError::posix(error);
        }
        // The first reading is taken before observe() returns: a mount that
        // goes away afterwards is always reported.
        std::string text;
        if (!readAll(mountInfo_, text)) {
            const int error = errno;
            closeQuietly(mountInfo_);
            closeQuietly(wake_);
            throw PlatformError::posix(error);
        }
        FollowedMounts first = followedMounts(text, options.follows);
        thread_ = std::thread([this, follows = options.follows, first = std::move(first)]() mutable {
            run(std::move(follows), std::move(first));
        });
    }

    ~Watch() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        closeQuietly(mountInfo_);
        closeQuietly(wake_);
    }

private:
    void run(std::function<bool(const MountEntry&)> follows, FollowedMounts known) {
        std::string text;
        for (;;) {
            pollfd fds[2] = {{mountInfo_, POLLPRI, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & (POLLPRI | POLLERR))) continue;
            if (!readAll(mountInfo_, text)) return;
            FollowedMounts now = followedMounts(text, follows);
            for (std::string& point : vanishedMountPoints(known, now)) post(std::move(point));
            known = std::move(now);
        }
    }

    // Posted news never outlives the context: the thread is joined before
    // the context goes, and Qt drops what is queued for a deleted context.
    void post(std::string point) {
        QMetaObject::invokeMethod(
            context_.get(), [this, point = std::move(point)] { handler_(point); }, Qt::QueuedConnection);
    }

    std::function<void(std::string)> handler_;
    std::unique_ptr<QObject> context_;
    int mountInfo_ = -1;
    int wake_ = -1;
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
