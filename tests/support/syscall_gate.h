#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "guard/events/guard_event_message.h"
#include "tests/support/simulated_event_source.h"

namespace tessarine::testing {

// The file calls client code makes, as one table a test can route through
// the protection's rules.
struct FileSystemCalls {
    std::function<int(int dirfd, const char* path, int flags)> unlinkat = ::unlinkat;
    std::function<int(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags)> renameat2 =
        ::renameat2;
    std::function<int(int dirfd, const char* path, int flags, mode_t mode)> openat =
        [](int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); };
    std::function<int(const char* path, off_t length)> truncate = ::truncate;
};

// Routes the calls of this process through a simulated source: each call
// becomes the permission message a kernel source would send (its files from
// statx and the paths), asked on the source's callback thread; the real call
// is made only when allowed, EPERM otherwise. A successful exclusive
// creation is reported as a creation notification. Every call is kept, so
// that a test can see what was tried on a file whoever tried it.
class SyscallGate {
public:
    // Messages carry the times of `clock`, the one the rules read.
    SyscallGate(SimulatedGuardEventSource& source, std::shared_ptr<MonotonicClock> clock, bool actorIsClient = false)
        : source_(source), clock_(std::move(clock)) {
        actor_.token = ProcessToken::current().value_or(ProcessToken{});
        actor_.rgid = ::getgid();
        actor_.egid = ::getegid();
        actor_.ppid = ::getppid();
        actor_.processGroup = ::getpgrp();
        actor_.session = ::getsid(0);
        actor_.isClient = actorIsClient;
        struct stat exe {};
        if (::stat("/proc/self/exe", &exe) == 0) {
            actor_.executableDevice = exe.st_dev;
            actor_.executableInode = exe.st_ino;
        }
    }

    // The calls that follow are made as the process `token` names.
    void actAs(const ProcessToken& token) { actor_.token = token; }

    FileSystemCalls calls() {
        FileSystemCalls table;
        table.unlinkat = [this](int dirfd, const char* path, int flags) {
            return logged({GuardEventKind::unlink, absolute(dirfd, path), {}, 0},
                          [&] { return unlinkNow(dirfd, path, flags); });
        };
        table.renameat2 = [this](int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
            return logged({GuardEventKind::rename, absolute(olddirfd, oldpath), absolute(newdirfd, newpath), 0},
                          [&] { return renameNow(olddirfd, oldpath, newdirfd, newpath, flags); });
        };
        table.openat = [this](int dirfd, const char* path, int flags, mode_t mode) {
            return logged({GuardEventKind::open, absolute(dirfd, path), {}, flags},
                          [&] { return openNow(dirfd, path, flags, mode); });
        };
        table.truncate = [this](const char* path, off_t length) {
            return logged({GuardEventKind::truncate, absolute(AT_FDCWD, path), {}, 0},
                          [&] { return truncateNow(path, length); });
        };
        return table;
    }

    // A call made through the table, whoever made it, and how it ended.
    struct Received {
        GuardEventKind kind = GuardEventKind::open;
        std::string path;         // absolute, as the caller named it
        std::string destination;  // a rename's new path
        int openFlags = 0;
        int result = 0;
        int error = 0;  // errno of a failed call
    };
    std::vector<Received> received() const {
        std::lock_guard hold(receivedLock_);
        return received_;
    }

    // The notification a kernel source sends for a file this process has
    // just created (for code that creates files with its own calls).
    void reportCreated(int dirfd, const char* path) {
        auto created = eventMessage(GuardEventKind::create);
        created.action = GuardEventAction::notification;
        created.destinationExisting = describe(dirfd, path, created.destination);
        source_.deliver(created);
    }

private:
    template <class Call>
    int logged(Received call, const Call& make) {
        const int result = make();
        const int error = errno;
        call.result = result;
        call.error = result < 0 ? error : 0;
        {
            std::lock_guard hold(receivedLock_);
            received_.push_back(std::move(call));
        }
        errno = error;
        return result;
    }

    int unlinkNow(int dirfd, const char* path, int flags) {
        auto message = eventMessage(GuardEventKind::unlink);
        if (!describe(dirfd, path, message.target)) return ::unlinkat(dirfd, path, flags);
        const std::string whole = absolute(dirfd, path);
        const size_t slash = whole.rfind('/');
        GuardEventFile parent;
        if (slash != std::string::npos && describe(AT_FDCWD, slash == 0 ? "/" : whole.substr(0, slash).c_str(), parent))
            message.parentDirectory = parent;
        if (!allowed(message)) return refuse();
        return ::unlinkat(dirfd, path, flags);
    }
    int renameNow(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
        auto message = eventMessage(GuardEventKind::rename);
        if (!describe(olddirfd, oldpath, message.target))
            return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
        message.destinationExisting = describe(newdirfd, newpath, message.destination);
        // The kernel's own lookup refuses a taken name before any permission is asked.
        if (message.destinationExisting && (flags & RENAME_NOREPLACE)) {
            errno = EEXIST;
            return -1;
        }
        if (!message.destinationExisting) {
            const std::string whole = absolute(newdirfd, newpath);
            const size_t slash = whole.rfind('/');
            const std::string directory = slash == 0 ? "/" : whole.substr(0, slash);
            message.newName = whole.substr(slash + 1);
            if (!describe(AT_FDCWD, directory.c_str(), message.destination))
                return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
        }
        if (!allowed(message)) return refuse();
        return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    }
    int openNow(int dirfd, const char* path, int flags, mode_t mode) {
        auto message = eventMessage(GuardEventKind::open);
        if (describe(dirfd, path, message.target)) {
            const uint32_t authorized = source_.deliver(message).flags.value_or(0);
            const bool writes = (flags & (O_WRONLY | O_RDWR | O_TRUNC)) != 0;
            if (writes && !(authorized & guard_event::kOpenWriteFlag)) return refuse();
        }
        const int fd = ::openat(dirfd, path, flags, mode);
        if (fd >= 0 && (flags & O_CREAT) && (flags & O_EXCL)) reportCreated(dirfd, path);
        return fd;
    }
    int truncateNow(const char* path, off_t length) {
        auto message = eventMessage(GuardEventKind::truncate);
        if (!describe(AT_FDCWD, path, message.target)) return ::truncate(path, length);
        if (!allowed(message)) return refuse();
        return ::truncate(path, length);
    }

    static int refuse() {
        errno = EPERM;
        return -1;
    }

    static std::string absolute(int dirfd, const char* path) {
        const std::string name = path;
        if (name.starts_with("/")) return name;
        char base[PATH_MAX + 1] = {};
        if (dirfd == AT_FDCWD) {
            if (!::getcwd(base, PATH_MAX)) return name;
        } else {
            const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
            if (::readlink(link.c_str(), base, PATH_MAX) <= 0) return name;
        }
        return std::string(base) + "/" + name;
    }

    // The file at the path, as a message names it; false when it does not exist.
    static bool describe(int dirfd, const char* path, GuardEventFile& file) {
        struct statx status {};
        if (::statx(dirfd, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return false;
        file.path = absolute(dirfd, path);
        file.pathTruncated = false;
        file.device = makedev(status.stx_dev_major, status.stx_dev_minor);
        file.inode = status.stx_ino;
        file.mode = status.stx_mode;
        if (status.stx_mask & STATX_BTIME) {
            file.birthSeconds = status.stx_btime.tv_sec;
            file.birthNanoseconds = status.stx_btime.tv_nsec;
        }
        file.changeSeconds = status.stx_ctime.tv_sec;
        file.changeNanoseconds = status.stx_ctime.tv_nsec;
        file.uid = status.stx_uid;
        file.gid = status.stx_gid;
        file.links = status.stx_nlink;
        file.size = static_cast<int64_t>(status.stx_size);
        file.locks.immutable = (status.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
        return true;
    }

    GuardEventMessage eventMessage(GuardEventKind kind) {
        const uint64_t nanoseconds = static_cast<uint64_t>(clock_->now().count());
        GuardEventMessage message;
        message.action = GuardEventAction::permission;
        message.kind = kind;
        message.monotonicNanoseconds = nanoseconds;
        message.deadline = nanoseconds + 30'000'000'000ull;
        message.sequence = ++sequence_;
        message.globalSequence = message.sequence;
        message.actor = actor_;
        return message;
    }

    bool allowed(const GuardEventMessage& message) { return source_.deliver(message).allowed.value_or(false); }

    SimulatedGuardEventSource& source_;
    std::shared_ptr<MonotonicClock> clock_;
    GuardEventActor actor_;
    std::atomic<uint64_t> sequence_{0};
    mutable std::mutex receivedLock_;
    std::vector<Received> received_;
};

}  // namespace tessarine::testing
