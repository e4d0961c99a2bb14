/*
 * Mounts and unmounts volumes on loop devices, on a worker thread that perform runs under a time
 * limit. perform and its worker share a Reply: the first outcome recorded there wins, and a
 * time-out or cancellation also stops the worker's token, which the waiting loops poll and answer
 * by throwing Abandoned. mount checks the device's disk sequence number, picks the host, the
 * kernel or a FUSE driver, and checks the number again once mounted; unmount takes down the
 * device's entries in the mount table. Callers get the number from registryEntryID and pass it
 * back.
 */
#include "platform/disks/block_service_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <vector>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "platform/disks/block_devices.h"
#include "platform/disks/host_unmount.h"
#include "platform/disks/kernel_volume_types.h"
#include "platform/disks/volume_folders.h"
#include "platform/disks/volume_probe.h"
#include "platform/files/module_mounts.h"
#include "platform/files/mount_root.h"
#include "platform/files/mount_table.h"
#include "platform/files/unique_fd.h"
#include "platform/files/volume_facts.h"
#include "platform/fskit/host.h"
#include "platform/thread/main_thread.h"

extern char** environ;

namespace tessarine::TVCBlockServiceMount {
namespace {

using Clock = std::chrono::steady_clock;

// How long perform waits for the worker to clean up after the outcome is known, so a call may last
// its timeout plus 10 seconds.
constexpr auto kWindDown = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr size_t kOutputLimit = 1 << 16;

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

[[noreturn]] void refuse(int code, std::optional<std::string> text = std::nullopt) {
    throw PlatformError(kErrorDomain, PlatformError::knownPosixCode(code), std::move(text));
}

// The operation was given up (time-out or cancellation); its outcome no
// longer matters.
struct Abandoned {};

// The exception passes through the steps in between, so cleanup must sit in destructors or catch
// (...) blocks; perform's worker swallows it, as the caller already has an outcome.
void checkAbort(const std::stop_token& abort) {
    if (abort.stop_requested()) throw Abandoned();
}

// "/dev/loop3" passes either way, "/dev/loop3p1" only with `partitions`, and nothing may precede
// or follow.
bool isDevicePath(const std::string& device, bool partitions) {
    static const std::regex kWhole("^/dev/loop[0-9]+$");
    static const std::regex kAny("^/dev/loop[0-9]+(p[0-9]+)?$");
    return std::regex_match(device, partitions ? kAny : kWhole);
}

// The disk sequence number through the descriptor, else from sysfs for the
// device the descriptor is open on; none when unknown or 0.
std::optional<uint64_t> diskSequence(int fd, const std::string& device) {
    if (auto sequence = diskSequenceOfDescriptor(fd)) return sequence;
    std::string name = device.substr(5);
    if (const size_t p = name.find('p'); p != std::string::npos) name = name.substr(0, p);
    auto entry = blockDeviceNamed(name);
    struct stat status {};
    if (!entry || ::fstat(fd, &status) != 0 || !entry->diskSequence || *entry->diskSequence == 0) return std::nullopt;
    if (device.find('p', 5) == std::string::npos && entry->device != status.st_rdev) return std::nullopt;
    return entry->diskSequence;
}

// Opens the device and checks that it is a block device: ENOENT when there
// is none.
UniqueFd openDevice(const std::string& device, int flags) {
    UniqueFd opened(::open(device.c_str(), flags | O_CLOEXEC | O_NONBLOCK));
    if (opened.get() < 0) {
        const int error = errno;
        // A node without a device behind it gives ENXIO or ENODEV, which callers see as a missing
        // device.
        fail(error == ENXIO || error == ENODEV ? ENOENT : error);
    }
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) fail(errno);
    if (!S_ISBLK(status.st_mode)) fail(ESTALE);
    return opened;
}

// Preparation: the device opened once, still the expected medium.
UniqueFd prepare(const std::string& device, uint64_t expected, int flags) {
    UniqueFd opened = openDevice(device, flags);
    // An unknown number compares unequal to `expected`, so it is refused like a changed medium.
    if (diskSequence(opened.get(), device) != expected) fail(ESTALE);
    return opened;
}

// ---- the mount table ----

// Each mount of this process's table; an unreadable table lists none.
void forEachMount(const std::function<void(MountEntry)>& visit) {
    const MountTableText table = currentMountTable();
    if (!table.text) return;
    forEachMountInfoLine(*table.text, [&](std::optional<MountEntry> entry) {
        if (entry) visit(std::move(*entry));
    });
}

std::vector<MountEntry> mountsOfDevice(dev_t device, const std::string& node) {
    std::vector<MountEntry> found;
    forEachMount([&](MountEntry entry) {
        // A FUSE mount may show an anonymous device number, so the source name is compared as
        // well.
        if ((entry.major == major(device) && entry.minor == minor(device)) || entry.source == node)
            found.push_back(std::move(entry));
    });
    return found;
}

std::optional<MountEntry> mountOn(const std::string& point) {
    std::optional<MountEntry> found;
    forEachMount([&](MountEntry entry) {
        if (entry.mountPoint == point) found = std::move(entry);
    });
    return found;
}

// ---- child processes ----

struct Child {
    pid_t pid = -1;
    UniqueFd output;  // the child's standard output and error
};

// Spawns `path` with `arguments`, standard input from /dev/null, standard
// output and error into a pipe, `inherited` (source → target) and nothing
// else open. A leader of its own process group, or of its own session.
Child spawn(const std::string& path, const std::vector<std::string>& arguments,
            const std::vector<std::pair<int, int>>& inherited, bool ownSession) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail(errno);
    UniqueFd reading(pipeFds[0]), writing(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), 2);
    int highest = 2;
    for (const auto& [source, target] : inherited) {
        posix_spawn_file_actions_adddup2(&actions, source, target);
        highest = std::max(highest, target);
    }
    // With targets 3 and 4 this closes 5 and up, with none 3 and up. It must come after the dup2
    // actions, whose sources may lie in that range.
    posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Blocked and ignored signals survive exec, so the child would otherwise inherit, say, an
    // ignored SIGPIPE or a blocked SIGTERM.
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // 0 makes the child's pid its group id, as setsid does too; killAndReap relies on this to
    // reach the whole group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, short((ownSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP) |
                                                POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    Child child;
    const int error = posix_spawn(&child.pid, path.c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) refuse(error, "The mounter " + path + " could not be started.");
    // The parent's write end closes on return; held open, it would keep the end of the output from
    // ever being seen.
    child.output = std::move(reading);
    return child;
}

// The pid must be a child not yet waited for, or the signals could hit a process that has taken
// its number. Killing the group also reaches helpers that the child started and left in it.
void killAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads what is ready on the child's output without blocking longer than
// one poll interval.
void drain(int fd, std::string& output) {
    pollfd ready{fd, POLLIN, 0};
    // This wait is also the pause between two rounds of waitForChild, so an abort is noticed
    // within about 20 ms.
    if (::poll(&ready, 1, int(kPollInterval.count())) <= 0) return;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Bytes past the limit are read and dropped: left in the pipe, they would fill it and block
    // the child.
    if (got > 0 && output.size() < kOutputLimit) output.append(buffer, size_t(got));
}

// Waits for the child to end; killed with its group when the operation is
// given up. Answers the wait status and the child's output.
int waitForChild(Child& child, const std::stop_token& abort, std::string& output) {
    for (;;) {
        if (abort.stop_requested()) {
            killAndReap(child.pid);
            throw Abandoned();
        }
        int status = 0;
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            drain(child.output.get(), output);
            return status;
        }
        // With no child left to wait for, 0 reads as a normal exit. It does not prove success:
        // mountWithDriver still needs the mount in the table, and hostFindsUsable a JSON line.
        if (done < 0 && errno != EINTR) return 0;
        drain(child.output.get(), output);
    }
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// ---- mounting ----

constexpr const char* kNotForBrowsing = "noexec,nosuid,nodev";

// Mounts through a FUSE driver that returns once the volume is mounted.
void mountWithDriver(const std::string& driver, const std::string& device, const std::string& folder, bool readOnly,
                     const std::stop_token& abort) {
    const std::string options = std::string(readOnly ? "ro," : "rw,") + kNotForBrowsing;
    Child child = spawn(driver, {"-o", options, device, folder}, {}, false);
    std::string output;
    const int status = waitForChild(child, abort, output);
    // The table decides as well as the exit status: a driver that ends with 0 but left no mount
    // counts as failed.
    const auto entry = mountOn(folder);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !entry) {
        output = trimmed(output);
        refuse(EIO, output.empty() ? std::optional<std::string>() : output);
    }
    // Some drivers drop options they do not know (exfat-fuse drops noexec):
    // the mount's own flags are set again on the mount point.
    if (!entry->hasMountOption("noexec") || !entry->hasMountOption("nosuid") || !entry->hasMountOption("nodev")) {
        // A bind remount changes the flags of this mount point and leaves the driver alone. It
        // replaces the whole set, so MS_RDONLY must be given again or a read-only mount would turn
        // writable.
        const unsigned long flags =
            MS_REMOUNT | MS_BIND | MS_NOEXEC | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
        if (::mount(nullptr, folder.c_str(), nullptr, flags, nullptr) != 0) refuse(errno);
    }
}

// Asks the file-system host whether it can serve the device: the volume's
// name when its probe finds it usable.
std::optional<std::string> hostFindsUsable(const std::string& host, const std::string& device, int fd,
                                           const std::stop_token& abort) {
    // The host gets the open descriptor as its 3, so it can probe the device opened here rather
    // than whatever the path names by then.
    Child child = spawn(host, {"probe", device, "--source-fd", "3"}, {{fd, 3}}, false);
    std::string output;
    const int status = waitForChild(child, abort, output);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    const auto line = nlohmann::json::parse(trimmed(output), nullptr, false);
    if (!line.is_object() || line.value("ok", false) != true || line.value("result", "") != "usable")
        return std::nullopt;
    const auto name = line.find("name");
    // A usable volume without a name gives "", not none: mount takes any value as the choice of
    // the host.
    return name != line.end() && name->is_string() ? name->get<std::string>() : std::string();
}

// Starts the host on the verified descriptor; returns once it reports the
// mount. The host runs in a session of its own and outlives the call.
void mountWithHost(const std::string& host, const std::string& device, int fd, const std::string& folder, bool readOnly,
                   const std::stop_token& abort) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail(errno);
    UniqueFd reading(pipeFds[0]), writing(pipeFds[1]);
    std::vector<std::string> arguments = {"mount"};
    if (readOnly) arguments.push_back("-r");
    arguments.insert(arguments.end(), {"-o", "nobrowse", device, folder, "--source-fd", "3", "--ready-fd", "4"});
    Child child = spawn(host, arguments, {{fd, 3}, {writing.get(), 4}}, true);
    // Must be closed here: while this copy is open, a host that dies without a word would never
    // show as end of file.
    writing.reset();
    std::string line;
    for (;;) {
        if (abort.stop_requested()) {
            killAndReap(child.pid);
            throw Abandoned();
        }
        pollfd ready{reading.get(), POLLIN, 0};
        if (::poll(&ready, 1, int(kPollInterval.count())) > 0) {
            char buffer[4096];
            const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
            if (got > 0) line.append(buffer, size_t(got));
            // Ends on a full line, on end of file when the host closed the pipe, or on too much
            // text. The loop has no time limit of its own; perform's time-out arrives through
            // `abort`.
            if (got == 0 || line.find('\n') != std::string::npos || line.size() > kOutputLimit) break;
        }
    }
    // Copied for the reaping thread, which can outlast this call and its Child; without that
    // thread's wait an ended host would stay a zombie.
    const pid_t pid = child.pid;
    const auto ready = nlohmann::json::parse(trimmed(line), nullptr, false);
    if (ready.is_object() && ready.value("ok", false) == true) {
        // The host lives on; it is reaped when it ends.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return;
    }
    // Reached on end of file, a refusal or unreadable text. The host is killed first, so it cannot
    // mount the folder after the caller has cleaned up.
    killAndReap(pid);
    refuse(EIO, trimmed(line).empty() ? std::optional<std::string>() : trimmed(line));
}

std::string typeName(const std::string& blkidType) {
    if (blkidType == "vfat") return "msdos";
    if (blkidType == "hfsplus") return "hfs";
    return blkidType;
}

// Unmounts one mount; a host's mount only once the host has exited. The
// mounter is given up with the operation.
void unmountEntry(const MountEntry& entry, const Mounters& mounters, Clock::time_point deadline,
                  const std::stop_token& abort) {
    HostUnmountOptions options;
    options.fuse = entry.fileSystemType.starts_with("fuse");
    options.served = isModuleMount(entry);
    options.fusermount = mounters.fusermount;
    options.runTool = [&abort](const std::string& path, const std::vector<std::string>& arguments) {
        Child child = spawn(path, arguments, {}, false);
        std::string output;
        const int status = waitForChild(child, abort, output);
        return ProcessResult{WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), std::move(output)};
    };
    options.hostDeadline = deadline;
    const std::optional<HostUnmountFailure> failure = unmountAndWaitForHost(entry.mountPoint, options);
    if (!failure) return;
    // Other steps carry an error number. A failed tool leaves its text: "Device or resource busy"
    // becomes EBUSY, the rest EIO.
    if (failure->step != HostUnmountFailure::Step::tool) refuse(failure->error);
    refuse(failure->tool.output.find("busy") != std::string::npos ? EBUSY : EIO);
}

void unmountQuietly(const std::string& folder) {
    // The plain unmount comes first, and the detach follows when the volume is still mounted.
    // rmdir removes only an empty folder that is no mount point, so a volume that stayed mounted
    // keeps its files.
    if (mountOn(folder)) {
        ::umount2(folder.c_str(), 0);
        if (mountOn(folder)) ::umount2(folder.c_str(), MNT_DETACH);
    }
    ::rmdir(folder.c_str());
}

// ---- the reply ----

struct Reply {
    // Guards the flags and the failure. The worker and perform each hold the Reply through a
    // shared_ptr, since a detached worker outlives the call.
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    std::exception_ptr failure;
    bool workerDone = false;
    std::stop_source abort;

    // Records the first outcome; false when another came first.
    bool finish(std::exception_ptr outcome, bool abandon) {
        std::lock_guard guard(lock);
        if (finished) return false;
        finished = true;
        failure = std::move(outcome);
        // Stop callbacks would run here with the lock held, and one that called finish would
        // deadlock; the code here polls the token instead.
        if (abandon) abort.request_stop();
        changed.notify_all();
        return true;
    }
};

}  // namespace

uint64_t registryEntryID(const std::string& device) {
    if (MainThread::isCurrent()) fail(EDEADLK);
    if (!isDevicePath(device, true)) fail(EINVAL);
    UniqueFd opened = openDevice(device, O_RDONLY);
    const auto sequence = diskSequence(opened.get(), device);
    if (!sequence) fail(ESTALE);
    return *sequence;
}

void perform(double timeout, std::stop_token stop, std::function<std::function<void()>(std::stop_token abort)> start) {
    if (!std::isfinite(timeout) || timeout <= 0 || timeout > kMaximumTimeout) fail(EINVAL);
    if (stop.stop_requested()) throw CancellationError();
    auto reply = std::make_shared<Reply>();
    // If the stop came after the test above, this runs the callback at once and the worker starts
    // with its abort already requested.
    std::stop_callback onCancel(stop, [reply] { reply->finish(std::make_exception_ptr(CancellationError()), true); });

    std::thread worker([reply, start = std::move(start)] {
        try {
            std::function<void()> undo = start(reply->abort.get_token());
            // Say the time-out was recorded just before the mount succeeded: the caller's outcome
            // is already ETIMEDOUT, finish answers false, and undo takes the volume down again.
            if (!reply->finish(nullptr, false) && undo) undo();
        } catch (const Abandoned&) {
        } catch (...) {
            reply->finish(std::current_exception(), false);
        }
        std::lock_guard guard(reply->lock);
        reply->workerDone = true;
        reply->changed.notify_all();
    });

    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    std::unique_lock guard(reply->lock);
    if (!reply->changed.wait_until(guard, deadline, [&] { return reply->finished; })) {
        // finish locks the same mutex, so it is released first. A worker that reports in this gap
        // wins, and the time-out is then dropped.
        guard.unlock();
        reply->finish(std::make_exception_ptr(PlatformError::posix(ETIMEDOUT)), true);
        guard.lock();
    }
    // A given-up worker kills what it spawned and detaches what it mounted.
    const bool done = reply->changed.wait_for(guard, kWindDown, [&] { return reply->workerDone; });
    const std::exception_ptr failure = reply->failure;
    // A worker still busy after the wind-down is detached and goes on cleaning up with its own
    // hold on the reply.
    guard.unlock();
    if (done)
        worker.join();
    else
        worker.detach();
    if (failure) std::rethrow_exception(failure);
}

void mount(const std::string& device, uint64_t registryEntryID, bool readOnly, double timeout, std::stop_token stop,
           const Mounters& mounters) {
    if (registryEntryID == 0 || !isDevicePath(device, false)) fail(EINVAL);
    // Captured by value, because a detached worker may run on after the caller's arguments are
    // gone.
    perform(timeout, std::move(stop), [device, registryEntryID, readOnly, mounters](std::stop_token abort) {
        // This one descriptor serves the probe, the host and the check after mounting, so a
        // changed path does not alter what they look at.
        auto opened = std::make_shared<UniqueFd>(prepare(device, registryEntryID, readOnly ? O_RDONLY : O_RDWR));
        const int fd = opened->get();
        const auto hostVolume =
            mounters.host ? hostFindsUsable(*mounters.host, device, fd, abort) : std::optional<std::string>();
        const bool useHost = hostVolume.has_value();
        const ProbedVolume probed = useHost ? ProbedVolume{"", *hostVolume} : probeVolume(fd);
        checkAbort(abort);

        enum class Route { kernel, host, driver } route;
        std::string driver;
        if (useHost) {
            route = Route::host;
        } else if (kernelMountsVolumeType(probed.type)) {
            route = Route::kernel;
        } else if (probed.type == "exfat") {
            route = Route::driver, driver = mounters.exfatFuse;
        } else if (probed.type == "ntfs") {
            route = Route::driver, driver = mounters.ntfs3g;
        } else if (probed.type == "vfat" && ::access(mounters.fusefat.c_str(), X_OK) == 0) {
            route = Route::driver, driver = mounters.fusefat;
        } else if (probed.type.empty()) {
            refuse(ENODEV, kNoMountableVolumeText);
        } else {
            // vfat lands here as "msdos" when neither the kernel nor an executable fusefat can
            // mount it.
            refuse(ENODEV, unmountableVolumeText(typeName(probed.type)));
        }

        // Made after the route is settled, so the refusals above leave no folder behind; from here
        // on the catch below removes it.
        const std::string folder = newVolumeFolder(mounters.mountRoot, probed.label);
        try {
            switch (route) {
                case Route::kernel: {
                    unsigned long flags = MS_NOEXEC | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
                    if (::mount(device.c_str(), folder.c_str(), probed.type.c_str(), flags, nullptr) != 0)
                        refuse(errno);
                    break;
                }
                case Route::driver:
                    mountWithDriver(driver, device, folder, readOnly, abort);
                    break;
                case Route::host:
                    mountWithHost(*mounters.host, device, fd, folder, readOnly, abort);
                    break;
            }
            // Called before the last two checks, so the folder announced may still be unmounted if
            // one of them fails.
            if (mounters.mounted) mounters.mounted(folder);
            checkAbort(abort);
            // The re-check: the medium mounted must still be the one identified.
            if (diskSequence(fd, device) != registryEntryID) refuse(ESTALE, kMediaChangedDescription);
        } catch (...) {
            // Also runs for Abandoned, which is then rethrown to perform's worker. The unmount
            // comes before the wait for the host's exit, since it is what ends the host's service.
            unmountQuietly(folder);
            if (route == Route::host) fskit::waitForHostExit(folder, std::chrono::seconds(10));
            throw;
        }
        return std::function<void()>([folder] { unmountQuietly(folder); });
    });
}

void unmount(const std::string& device, uint64_t registryEntryID, double timeout, std::stop_token stop,
             const Mounters& mounters) {
    if (registryEntryID == 0 || !isDevicePath(device, true)) fail(EINVAL);
    // perform has not checked the timeout yet, so NaN or infinity is turned into 0 here; perform
    // then refuses the call.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::isfinite(timeout) ? timeout : 0));
    perform(timeout, std::move(stop), [device, registryEntryID, mounters, deadline](std::stop_token abort) {
        UniqueFd opened = prepare(device, registryEntryID, O_RDONLY);
        struct stat status {};
        if (::fstat(opened.get(), &status) != 0) fail(errno);
        auto mounts = mountsOfDevice(status.st_rdev, device);
        if (mounts.empty()) refuse(ENOENT);
        // The approval: still the identified medium just before acting.
        if (diskSequence(opened.get(), device) != registryEntryID) refuse(ESTALE);
        // From last to first, so that a mount stacked on or below an earlier one goes first. A
        // failure ends the loop, and the mounts already taken down stay down.
        for (auto entry = mounts.rbegin(); entry != mounts.rend(); ++entry) {
            checkAbort(abort);
            unmountEntry(*entry, mounters, deadline, abort);
            // mount makes its folders below mountRoot; a mount point elsewhere is kept.
            if (liesBelow(entry->mountPoint, mounters.mountRoot)) ::rmdir(entry->mountPoint.c_str());
        }
        // An unmount is not taken back, so undo is empty and perform's worker skips it.
        return std::function<void()>();
    });
}

}  // namespace tessarine::TVCBlockServiceMount
