#include "platform/fskit/host.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/dispatch/serial_queue.h"
#include "platform/files/module_mounts.h"
#include "platform/files/private_directory.h"
#include "platform/files/write_all.h"
#include "platform/fskit/block_resource.h"
#include "platform/fskit/fs_log.h"
#include "platform/fskit/fuse_adapter.h"
#include "platform/fskit/mount_options.h"
#include "platform/text/decimal_number.h"

// libfuse reports a failed read of its device with perror while the reading
// worker may be cancelled, and at the end of a session it cancels every
// worker. Woken together by an aborted connection, several workers report at
// once, and one cancelled inside the C library's perror leaves the standard
// error stream locked for good: the next writer, or the exit that flushes it,
// hangs. This perror holds no lock: it formats on the stack and writes once.
extern "C" void perror(const char* prefix) {
    const int error = errno;
    char reason[256];
    const char* text = strerror_r(error, reason, sizeof reason);
    char line[768];
    const int length = prefix && *prefix ? std::snprintf(line, sizeof line, "%s: %s\n", prefix, text)
                                         : std::snprintf(line, sizeof line, "%s\n", text);
    if (length > 0) {
        const ssize_t ignored = ::write(STDERR_FILENO, line, std::min<size_t>(size_t(length), sizeof line - 1));
        (void)ignored;
    }
    errno = error;
}

namespace tessarine::fskit {
namespace {

// libfuse's own log lines come from the same cancellable reads: they are
// written the same way, without the standard error stream's lock.
void writeFuseLogLine(fuse_log_level, const char* format, va_list arguments) {
    char line[1024];
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    if (length <= 0) return;
    const ssize_t ignored = ::write(STDERR_FILENO, line, std::min<size_t>(size_t(length), sizeof line - 1));
    (void)ignored;
}

constexpr const char* kResourceQueueLabel = "com.ombrix.tessarinemount.fs.resources";
constexpr int kMountTableWaitSteps = 1000;  // 10 ms each
// The engine serves one call at a time, so more workers than this only wait.
constexpr unsigned kMaxLoopWorkers = 16;
// Workers kept after a burst; more would take turns with a lone process's
// requests, each waking cold.
constexpr unsigned kIdleLoopWorkers = 4;

struct Usage {};

struct MountArguments {
    TaskOptions options;  // the option arguments, unparsed
    std::string source;
    std::string mountPoint;
    int readyFd = -1;
    int sourceFd = -1;
    // "--image FILE": the source is a regular file served as a read-only block device.
    bool image = false;
};

int parseDescriptor(const std::string& text) {
    const std::optional<int> fd = descriptorNumber(text);
    if (!fd) throw Usage{};
    return *fd;
}

// Splits "[-o OPTS] [-r] [-f] SOURCE [MOUNTPOINT] [--ready-fd N] [--source-fd N]"; "--image FILE"
// names the source in place of SOURCE, without a handed-over descriptor.
MountArguments parseArguments(const std::vector<std::string>& arguments, size_t positionals) {
    MountArguments out;
    std::vector<std::string> rest;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "-o") {
            if (i + 1 >= arguments.size()) throw Usage{};
            out.options.push_back(a);
            out.options.push_back(arguments[++i]);
        } else if (a.size() > 2 && a.compare(0, 2, "-o") == 0) {
            out.options.push_back(a);
        } else if (a == "-r" || a == "-f" || a == "--rdonly" || a == "--force") {
            out.options.push_back(a);
        } else if (a == "--image") {
            if (i + 1 >= arguments.size() || out.image) throw Usage{};
            out.image = true;
            out.source = arguments[++i];
        } else if (a == "--ready-fd" || a == "--source-fd") {
            if (i + 1 >= arguments.size()) throw Usage{};
            (a == "--ready-fd" ? out.readyFd : out.sourceFd) = parseDescriptor(arguments[++i]);
        } else if (!a.empty() && a[0] == '-') {
            throw Usage{};
        } else {
            rest.push_back(a);
        }
    }
    if (out.image && (out.sourceFd >= 0 || out.source.empty())) throw Usage{};
    if (rest.size() + (out.image ? 1 : 0) != positionals) throw Usage{};
    if (!out.image) out.source = rest[0];
    if (positionals > 1) out.mountPoint = rest.back();
    return out;
}

// Runs a module call on the resource queue and waits for its one reply.
template <class T, class Start>
Result<T> onQueue(SerialQueue& queue, Start start) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    queue.async([promise, start = std::move(start)]() mutable {
        start(Reply<T>([promise](Result<T> result) { promise->set_value(std::move(result)); }));
    });
    return future.get();
}

// Runs a volume call on a thread of its own, as the system's calls never come
// from the main thread (the volume refuses blocking work there), and waits
// for its one reply.
template <class T, class Start>
Result<T> waitFor(Start start) {
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    std::thread caller(
        [&] { start(Reply<T>([promise](Result<T> result) { promise->set_value(std::move(result)); })); });
    auto result = future.get();
    caller.join();
    return result;
}

std::string canonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    return path;
}

// The resource a source names: a regular file is a path resource, a block
// device a block resource, a "tessarine-cloud" URL a generic URL resource;
// an image is a regular file served as a read-only block device.
Result<ResourceRef> makeResource(const std::string& source, int sourceFd, bool readOnlyWanted, bool image) {
    if (image) {
        // Non-blocking, so that a FIFO of that name never holds the host.
        const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return FSError::posix(errno);
        auto file = ImageFileResource::open(canonicalPath(source), fd);
        if (!file.ok()) return file.error();
        return ResourceRef(file.value());
    }
    if (source.rfind("tessarine-cloud", 0) == 0) return ResourceRef(std::make_shared<GenericURLResource>(source));
    int fd = sourceFd;
    if (fd < 0) fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FSError::posix(errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        int error = errno;
        if (sourceFd < 0) close(fd);
        return FSError::posix(error);
    }
    std::string path = canonicalPath(source);
    if (S_ISREG(info.st_mode)) {
        bool writable = !readOnlyWanted && (sourceFd >= 0 ? (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY
                                                          : access(path.c_str(), W_OK) == 0);
        if (sourceFd < 0) close(fd);
        return ResourceRef(std::make_shared<PathURLResource>(path, writable, sourceFd));
    }
    if (S_ISBLK(info.st_mode)) {
        bool writable = false;
        if (sourceFd >= 0) {
            writable = !readOnlyWanted && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
            fd = fcntl(sourceFd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return FSError::posix(errno);
        } else if (!readOnlyWanted) {
            int rw = open(source.c_str(), O_RDWR | O_CLOEXEC);
            if (rw >= 0) {
                close(fd);
                fd = rw;
                writable = true;
            }
        }
        auto device = LinuxBlockDeviceResource::open(path, fd, writable);
        if (!device.ok()) return device.error();
        return ResourceRef(device.value());
    }
    if (sourceFd < 0) close(fd);
    return FSError::posix(ENODEV);
}

nlohmann::json errorJSON(const FSError& error) {
    return {{"ok", false}, {"domain", error.domain}, {"code", error.code}, {"message", error.message}};
}

void writeReady(int fd, const std::string& line) {
    if (fd < 0) return;
    const std::string text = line + "\n";
    writeAll(fd, text.data(), text.size());
}

// Whether the mount table shows our mount at `mountPoint`; its entry.
std::optional<MountEntry> mountVisible(const std::string& mountPoint) {
    std::optional<ModuleMounts> table = currentModuleMounts();
    if (!table) return std::nullopt;
    for (MountEntry& entry : table->mounts)
        if (entry.mountPoint == mountPoint) return std::move(entry);
    return std::nullopt;
}

// The kernel offers FUSE a small read-ahead; the volume's backing device
// takes 1 MiB where we may set it (root).
void raiseReadAhead(const MountEntry& entry) {
    std::string path =
        "/sys/class/bdi/" + std::to_string(entry.major) + ":" + std::to_string(entry.minor) + "/read_ahead_kb";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, "1024", 4);
    (void)ignored;
    close(fd);
}

std::string escapedLockName(const std::string& mountPoint) {
    std::string out;
    char hex[4];
    for (unsigned char c : mountPoint) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '-') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    if (out.size() > 200) {
        // Long mount points: a prefix and a hash of the whole path.
        uint64_t hash = 1469598103934665603ull;
        for (unsigned char c : mountPoint) hash = (hash ^ c) * 1099511628211ull;
        char digits[20];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
        out = out.substr(0, 150) + "~" + digits;
    }
    return out;
}

// Holds the host lock of a mount point; released when the host ends: with the
// object, or with the process when the host owns it.
class HostLock {
public:
    explicit HostLock(bool untilProcessEnds) : untilProcessEnds_(untilProcessEnds) {}

    Result<void> acquire(const std::string& mountPoint) {
        std::string hosts;
        if (int error = runtimeSubdirectory("hosts", hosts)) return FSError::posix(error);
        std::string path = hosts + "/" + escapedLockName(mountPoint) + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) return FSError::posix(errno);
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int error = errno == EWOULDBLOCK ? EBUSY : errno;
            close(fd_);
            fd_ = -1;
            return FSError::posix(error);
        }
        return {};
    }
    ~HostLock() {
        if (fd_ >= 0 && !untilProcessEnds_) close(fd_);
    }

private:
    bool untilProcessEnds_;
    int fd_ = -1;
};

class PrintingTask final : public Task {
public:
    explicit PrintingTask(std::function<void(const std::string&)> print) : print_(std::move(print)) {}
    void logMessage(const std::string& message) override { print_(message); }
    void didComplete(std::optional<FSError> error) override {
        std::lock_guard lock(mutex_);
        if (done_) return;
        done_ = true;
        error_ = std::move(error);
        finished_.notify_all();
    }
    std::optional<FSError> wait() {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_; });
        return error_;
    }

private:
    std::function<void(const std::string&)> print_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::optional<FSError> error_;
};

class Host {
public:
    explicit Host(const HostEnvironment& environment) : environment_(environment), queue_(kResourceQueueLabel) {
        print_ = environment.printLine ? environment.printLine : [](const std::string& line) {
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
        };
    }

    int run(const std::vector<std::string>& arguments) {
        if (arguments.empty() || !environment_.makeFileSystem) return kHostExitUsage;
        const std::string& verb = arguments[0];
        if (verb == "format") return format(arguments);
        MountArguments parsed;
        try {
            if (verb != "probe" && verb != "check" && verb != "mount") return kHostExitUsage;
            parsed = parseArguments(arguments, verb == "mount" ? 2 : 1);
        } catch (const Usage&) {
            return kHostExitUsage;
        }
        int status = verb == "probe" ? probe(parsed) : verb == "check" ? check(parsed) : mount(parsed);
        // A handed-over source is the host's to close once the module let go of it.
        if (parsed.sourceFd >= 0) close(parsed.sourceFd);
        return status;
    }

private:
    FileSystemRef fileSystem() {
        if (!fileSystem_) {
            fileSystem_ = environment_.makeFileSystem();
            queue_.sync([&] { fileSystem_->didFinishLoading(); });
        }
        return fileSystem_;
    }

    int probe(const MountArguments& args) {
        auto resource = makeResource(args.source, args.sourceFd, true, args.image);
        if (!resource.ok()) return print_(errorJSON(resource.error()).dump()), 2;
        auto fs = fileSystem();
        auto result = onQueue<ProbeResult>(
            queue_, [fs, r = resource.value()](Reply<ProbeResult> reply) { fs->probeResource(r, std::move(reply)); });
        if (!result.ok()) return print_(errorJSON(result.error()).dump()), 2;
        const ProbeResult& probe = result.value();
        static const char* kinds[] = {"notRecognized", "recognized", "usableButLimited", "usable"};
        nlohmann::json line = {{"ok", true}, {"result", kinds[static_cast<int>(probe.kind)]}};
        if (probe.kind != ProbeResult::Kind::notRecognized) {
            line["name"] = probe.name;
            line["containerIdentifier"] = probe.containerIdentifier.text();
        }
        print_(line.dump());
        return probe.kind == ProbeResult::Kind::notRecognized ? 1 : 0;
    }

    int check(const MountArguments& args) {
        auto resource = makeResource(args.source, args.sourceFd, true, args.image);
        if (!resource.ok()) return print_(resource.error().message), 1;
        auto fs = fileSystem();
        auto loaded = onQueue<VolumeRef>(queue_, [fs, r = resource.value(), o = args.options](Reply<VolumeRef> reply) {
            fs->loadResource(r, o, std::move(reply));
        });
        if (!loaded.ok()) return print_(loaded.error().message), 1;
        auto task = std::make_shared<PrintingTask>(print_);
        Result<std::shared_ptr<Progress>> started = FSError::posix(EIO);
        queue_.sync([&] { started = fs->startCheck(task, args.options); });
        std::optional<FSError> failure;
        if (!started.ok()) {
            failure = started.error();
        } else {
            failure = task->wait();
        }
        if (failure) print_(failure->message);
        if (!unload(resource.value(), args.options).ok()) return kHostExitFailedAfterUnmount;
        return failure ? 1 : 0;
    }

    int format(const std::vector<std::string>& arguments) {
        TaskOptions options(arguments.begin() + 1, arguments.end());
        auto fs = fileSystem();
        auto task = std::make_shared<PrintingTask>(print_);
        Result<std::shared_ptr<Progress>> started = FSError::posix(EIO);
        queue_.sync([&] { started = fs->startFormat(task, options); });
        if (!started.ok()) print_(started.error().message);
        return 1;
    }

    Result<void> unload(const ResourceRef& resource, const TaskOptions& options) {
        auto fs = fileSystem();
        auto attempt = [&] {
            return onQueue<void>(queue_, [fs, resource, options](Reply<> reply) {
                fs->unloadResource(resource, options, std::move(reply));
            });
        };
        auto result = attempt();
        if (!result.ok()) {
            fsLog("host: unload failed (" + result.error().summary() + "); trying once more");
            result = attempt();
        }
        return result;
    }

    // The ready descriptor is the host's: closed once the result is on it.
    int fail(int fd, const FSError& error, int status) {
        fsLog("host: mount failed: " + error.summary());
        writeReady(fd, errorJSON(error).dump());
        if (fd >= 0) close(fd);
        return status;
    }

    int mount(const MountArguments& args) {
        // A reader that went away must not kill the host with SIGPIPE.
        if (environment_.ownsProcess) signal(SIGPIPE, SIG_IGN);
        MountOptions parsed = parseMountOptions(args.options);
        std::string mountPoint = canonicalPath(args.mountPoint);
        struct stat info {};
        if (stat(mountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail(args.readyFd, FSError::posix(ENOTDIR), kHostExitFailedBeforeMount);
        HostLock lock(environment_.ownsProcess);
        if (auto locked = lock.acquire(mountPoint); !locked.ok())
            return fail(args.readyFd, locked.error(), kHostExitFailedBeforeMount);

        auto resource = makeResource(args.source, args.sourceFd, parsed.readOnly, args.image);
        if (!resource.ok()) return fail(args.readyFd, resource.error(), kHostExitFailedBeforeMount);
        auto fs = fileSystem();
        auto loaded = onQueue<VolumeRef>(queue_, [fs, r = resource.value(), o = args.options](Reply<VolumeRef> reply) {
            fs->loadResource(r, o, std::move(reply));
        });
        if (!loaded.ok()) return fail(args.readyFd, loaded.error(), kHostExitFailedBeforeMount);
        VolumeRef volume = loaded.value();

        auto root = waitFor<ItemRef>([&](Reply<ItemRef> reply) { volume->activate(args.options, std::move(reply)); });
        if (!root.ok()) {
            unload(resource.value(), args.options);
            return fail(args.readyFd, root.error(), kHostExitFailedBeforeMount);
        }
        bool readOnly = parsed.readOnly || args.image || (volume->requestedMountOptions() & kMountOptionReadOnly);

        auto adapter = std::make_unique<FuseAdapter>(volume, root.value(),
                                                     AdapterOptions{readOnly, environment_.maxEntriesPerEnumeration});
        // A mount made for another user ("uid=") lets that user in; the
        // kernel's permission checks against the volume's modes keep others out.
        const bool forAnotherUser = parsed.values.count("uid") > 0 && ::geteuid() == 0;
        fuse_session* session =
            newSession(*adapter, args.source, readOnly, parsed.words.count("nobrowse") > 0, forAnotherUser);
        auto undo = [&](const FSError& error) {
            waitFor<void>([&](Reply<> reply) { volume->deactivate(args.options, std::move(reply)); });
            unload(resource.value(), args.options);
            return fail(args.readyFd, error, kHostExitFailedBeforeMount);
        };
        if (!session) return undo(FSError::posix(EINVAL));
        if (fuse_session_mount(session, mountPoint.c_str()) != 0) {
            fuse_session_destroy(session);
            return undo(FSError::posix(EIO));
        }
        auto mounted = waitFor<void>([&](Reply<> reply) { volume->mount(args.options, std::move(reply)); });
        std::optional<MountEntry> visible;
        for (int step = 0; mounted.ok() && step < kMountTableWaitSteps && !visible; ++step) {
            visible = mountVisible(mountPoint);
            if (!visible) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (visible) raiseReadAhead(*visible);
        if (!mounted.ok() || !visible) {
            FSError error = mounted.ok() ? FSError::posix(EIO) : mounted.error();
            fuse_session_unmount(session);
            fuse_session_destroy(session);
            adapter->shutDown();
            return undo(error);
        }
        fsLog("mounted volume");
        fsDebugLog("mounted " + args.source + " at " + mountPoint);
        writeReady(args.readyFd, nlohmann::json{{"ok", true}, {"mountPoint", mountPoint}}.dump());
        if (args.readyFd >= 0) close(args.readyFd);
        if (environment_.onMounted) environment_.onMounted(*adapter);

        if (environment_.ownsProcess) fuse_set_signal_handlers(session);
        // Several workers: a long read, listing or synchronize holds one of
        // them while the others serve the mount's other processes, and a free
        // worker takes an interrupt to a request that waits. A process that
        // asks one thing at a time is served by the fewest workers that keep
        // up with it, as the kernel wakes the worker that waited longest.
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, kMaxLoopWorkers);
        fuse_loop_cfg_set_idle_threads(config, kIdleLoopWorkers);
        fuse_session_loop_mt(session, config);
        fuse_loop_cfg_destroy(config);
        if (environment_.ownsProcess) fuse_remove_signal_handlers(session);
        fsLog("host: the kernel let go of the volume");
        fuse_session_unmount(session);
        fuse_session_destroy(session);  // unmounts the volume through the adapter
        auto unmounted = adapter->shutDown();
        if (environment_.onShutDown) environment_.onShutDown(*adapter);

        int status = kHostExitOK;
        if (!unmounted.ok()) status = kHostExitFailedAfterUnmount;
        auto deactivated = waitFor<void>([&](Reply<> reply) { volume->deactivate(args.options, std::move(reply)); });
        if (!deactivated.ok()) {
            fsLog("host: deactivate failed: " + deactivated.error().summary());
            status = kHostExitFailedAfterUnmount;
        }
        adapter.reset();
        root = FSError::posix(ESHUTDOWN);
        volume.reset();
        loaded = FSError::posix(ESHUTDOWN);
        if (!unload(resource.value(), args.options).ok()) status = kHostExitFailedAfterUnmount;
        fsLog("host: exiting with status " + std::to_string(status));
        fsLogDrain();
        return status;
    }

    fuse_session* newSession(FuseAdapter& adapter, const std::string& source, bool readOnly, bool nobrowse,
                             bool allowOther) {
        char* options = nullptr;
        auto add = [&](const std::string& option) { return fuse_opt_add_opt(&options, option.c_str()) == 0; };
        // The source path may hold "," and "\": escaped, it stays one option.
        bool ok = fuse_opt_add_opt_escaped(&options, ("fsname=" + canonicalPath(source)).c_str()) == 0 &&
                  add("subtype=tessarine") && add("default_permissions") && add("auto_unmount") &&
                  add("max_read=1048576");
        if (ok && readOnly) ok = add("ro");
        if (ok && allowOther) ok = add("allow_other");
        if (ok && nobrowse) ok = add("noexec") && add("nosuid") && add("nodev");
        if (!ok) {
            free(options);
            return nullptr;
        }
        std::string program = "tessarinefs";
        std::string dashO = "-o";
        char* argv[] = {program.data(), dashO.data(), options, nullptr};
        fuse_args args = FUSE_ARGS_INIT(3, argv);
        fuse_set_log_func(writeFuseLogLine);
        fuse_session* session =
            fuse_session_new(&args, &FuseAdapter::operations(), sizeof(fuse_lowlevel_ops), &adapter);
        fuse_opt_free_args(&args);
        free(options);
        return session;
    }

    const HostEnvironment& environment_;
    std::function<void(const std::string&)> print_;
    SerialQueue queue_;
    FileSystemRef fileSystem_;
};

}  // namespace

int runHost(const std::vector<std::string>& arguments, const HostEnvironment& environment) {
    Host host(environment);
    return host.run(arguments);
}

std::string hostLockPath(const std::string& mountPoint) {
    std::string hosts;
    if (runtimeSubdirectory("hosts", hosts) != 0) return {};
    return hosts + "/" + escapedLockName(mountPoint) + ".lock";
}

bool waitForHostExit(const std::string& mountPoint, std::chrono::milliseconds timeout) {
    std::string path = hostLockPath(canonicalPath(mountPoint));
    if (path.empty()) return true;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;  // no host ever served it
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool free = false;
    // A host usually exits within milliseconds of its unmount: short pauses
    // first, so that an eject does not wait most of a long one for nothing.
    auto pause = std::chrono::microseconds(500);
    while (!(free = flock(fd, LOCK_SH | LOCK_NB) == 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 3 / 2, std::chrono::milliseconds(10));
    }
    close(fd);
    return free;
}

std::string readyLine(const Result<std::string>& mountPoint) {
    if (!mountPoint.ok()) return errorJSON(mountPoint.error()).dump();
    return nlohmann::json{{"ok", true}, {"mountPoint", mountPoint.value()}}.dump();
}

}  // namespace tessarine::fskit
