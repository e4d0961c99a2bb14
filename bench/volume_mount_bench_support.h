#pragma once

// What the local mount benchmarks share: quick-KDF containers made in the
// run, a private runtime folder and mount root, a volume manager over the
// live record with the shipped tessarinefs, and a tessarine-guard of the
// run's own on a private socket. Needs root and /dev/fuse.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/protection/storage_guard_mount_preparation.h"
#include "app/records/hand_over_writers.h"
#include "app/volumes/system/busy_mark_operations.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/volume_manager.h"
#include "bench/bench_host_mount.h"
#include "bench/bench_process.h"
#include "platform/keychain/live_keychain_items.h"
#include "platform/random/random_uuid.h"
#include "registry/credential_envelope.h"
#include "registry/storage_identity.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/support/plaintext_container.h"
#include "tests/support/scoped_keychain_value.h"

extern char** environ;

namespace tessarine::bench {

using Seconds = std::chrono::duration<double>;

inline double nowSeconds() {
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the calling thread.
inline double threadSeconds() {
    timespec time{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return double(time.tv_sec) + double(time.tv_nsec) * 1e-9;
}

// CPU time of this process and of its children waited for so far.
// CPU seconds of this process (RUSAGE_SELF) or of its ended children.
inline double processSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

inline double processTreeSeconds() { return processSeconds(RUSAGE_SELF) + processSeconds(RUSAGE_CHILDREN); }

inline double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The reason the benchmark cannot run here, or empty.
inline std::string mountBenchSkipReason() {
    if (::geteuid() != 0) return "needs root (FUSE mounts and the protection service)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "needs /dev/fuse";
    if (runQuietly({"mkfs.fat", "--help"}) < 0) return "needs mkfs.fat";
    if (::access("/dev/shm", W_OK) != 0) return "needs a writable /dev/shm";
    return {};
}

// A container with the password "pw" and the test fixtures' quick key
// derivation around an empty FAT32 volume.
inline std::unique_ptr<testing::PlaintextContainer> quickContainer(const std::string& path) {
    constexpr uint64_t kBytes = 40ull << 20;
    uint64_t dataSize = 0;
    {
        testing::PlaintextContainer sizing(path, kBytes, "pw",
                                           [](uint64_t, uint8_t* p, uint64_t n) { std::memset(p, 0, n * 512); });
        dataSize = sizing.dataSize();
    }
    const std::string image = path + ".img";
    std::ofstream(image).close();
    if (::truncate(image.c_str(), off_t(dataSize)) != 0) return nullptr;
    if (runQuietly({"mkfs.fat", "-F", "32", image}) != 0) return nullptr;
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto wrapped =
        std::make_unique<testing::PlaintextContainer>(path, kBytes, "pw", [fd](uint64_t first, uint8_t* p, uint64_t n) {
            if (::pread(fd, p, n * 512, off_t(first * 512)) != ssize_t(n * 512)) std::abort();
        });
    ::close(fd);
    ::unlink(image.c_str());
    return wrapped;
}

// Runs a task on the main actor's event loop to its end; the loop sleeps
// while the task waits, so the thread's CPU time is the work it did.
template <typename T>
T runOnMainLoop(QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto started = runner();
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

inline void runOnMainLoop(QCoro::Task<> task) {
    runOnMainLoop([](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(task)));
}

// A tessarine-guard of the run's own: socket, state and log in a root-owned
// 0755 folder, this executable as its client, mounts below `mountRoot`.
class BenchGuard {
public:
    BenchGuard(const std::string& binary, const std::string& folder, const std::string& mountRoot)
        : binary_(binary), folder_(folder) {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, (folder + "/guard.log").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        const std::vector<std::string> arguments = {binary,    "--socket",     socket(),     "--state-dir",
                                                    state(),   "--client-exe", self,         "--mount-root",
                                                    mountRoot, "--log-stderr", "--ready-fd", "3"};
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        pollfd entry{ready[0], POLLIN, 0};
        char line[8] = {};
        ready_ = ::poll(&entry, 1, 20'000) == 1 && ::read(ready[0], line, sizeof line) == 6 &&
                 std::string(line, 6) == "READY\n";
        ::close(ready[0]);
    }
    ~BenchGuard() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // Every flag the service journaled is released.
        runQuietly({binary_, "--state-dir", state(), "--release-all"});
    }
    BenchGuard(const BenchGuard&) = delete;
    BenchGuard& operator=(const BenchGuard&) = delete;

    bool ready() const { return ready_; }
    std::string socket() const { return folder_ + "/run/control.sock"; }

private:
    std::string state() const { return folder_ + "/state"; }
    std::string binary_, folder_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Guard operations that accept at once, with leases that protect the
// reader; a native image is not theirs to attach.
class AcceptingGuard final : public StorageGuardVolumeOperations {
public:
    QCoro::Task<std::optional<StorageGuardMountLease>> guardReserve(std::string) override {
        StorageGuardMountLease lease;
        lease.instance = randomUuid();
        lease.lease = randomUuid();
        lease.readerProtected = true;
        co_return lease;
    }
    QCoro::Task<void> guardActivate(StorageGuardMountLease, std::string) override { co_return; }
    QCoro::Task<void> guardRelease(StorageGuardMountLease) override { co_return; }
    QCoro::Task<StorageGuardNativeAttachReply> guardAttachNativeImage(int, std::string) override {
        throw StorageGuardClientFailure::unavailable;
        co_return StorageGuardNativeAttachReply{};
    }
    QCoro::Task<void> guardDetachNativeImage(Uuid) override {
        throw StorageGuardClientFailure::unavailable;
        co_return;
    }
};

inline std::shared_ptr<StorageGuardVolumeOperations> acceptingGuard() { return std::make_shared<AcceptingGuard>(); }

// The run's folders and environment: a root-owned 0755 work folder (the
// guard's and the containers'), a mount root inside it and a private runtime
// folder on tmpfs for the hand-over store. Set before any thread starts.
class MountBenchPlace {
public:
    MountBenchPlace() {
        char work[] = "/tmp/tessarine-mount-bench-XXXXXX";
        char runtime[] = "/dev/shm/tessarine-mount-bench-XXXXXX";
        if (!::mkdtemp(work) || !::mkdtemp(runtime)) return;
        work_ = work;
        runtime_ = runtime;
        ::chmod(work_.c_str(), 0755);
        std::filesystem::create_directories(mountRoot());
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::unsetenv("TESSARINE_KEYCHAIN_DIR");
        ::setenv("TESSARINEFS_FILE_LOG", "0", 1);
        ::setenv("TESSARINE_FS_EXE", TESSARINEFS_PATH, 1);
        ::setenv("TESSARINE_MOUNT_ROOT", mountRoot().c_str(), 1);
        ::setenv("TESSARINE_GUARD_EXE", TESSARINE_GUARD_BINARY, 1);
        ::setenv("TESSARINE_GUARD_SOCKET", (work_ + "/run/control.sock").c_str(), 1);
        keychain_.emplace(std::make_shared<LiveKeychainItems>());
    }
    ~MountBenchPlace() {
        keychain_.reset();
        std::error_code ignored;
        // Nothing may be left mounted below the folder that goes.
        for (int round = 0; round < 2; ++round) {
            std::ifstream table("/proc/self/mountinfo");
            std::string line;
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string id, parent, device, source, point;
                fields >> id >> parent >> device >> source >> point;
                if (point.rfind(mountRoot() + "/", 0) == 0) ::umount2(point.c_str(), MNT_DETACH);
            }
        }
        if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ignored);
    }
    MountBenchPlace(const MountBenchPlace&) = delete;
    MountBenchPlace& operator=(const MountBenchPlace&) = delete;

    bool ready() const { return !work_.empty() && !runtime_.empty(); }
    const std::string& work() const { return work_; }
    std::string mountRoot() const { return work_ + "/mnt"; }
    std::string file(const std::string& name) const { return work_ + "/" + name; }

private:
    std::string work_, runtime_;
    std::optional<ScopedKeychainValue> keychain_;
};

// A volume manager over the live record with the given guard members.
inline std::unique_ptr<VolumeManager> makeBenchManager(const MountBenchPlace& place,
                                                       std::shared_ptr<StorageGuardVolumeOperations> guard,
                                                       const std::string& tag) {
    LiveSystemOptions options;
    options.recentContainersFile = place.file(tag + "-recent.json");
    options.defaults.emplace(std::filesystem::path(place.file(tag + "-defaults.json")));
    bindLiveMounts(options);
    options.guard = std::move(guard);
    VolumeManager::Environment environment;
    environment.defaults.emplace(std::filesystem::path(place.file(tag + "-manager-defaults.json")));
    return std::make_unique<VolumeManager>(
        makeLiveVolumeManagerSystem(std::move(options)), [](const ImportantNotificationEvent&) {},
        std::move(environment));
}

inline LocalMountRequest benchMountRequest(const std::string& path) {
    LocalMountRequest request;
    request.url = StorageURL::fileURL(path);
    request.path = path;
    request.password = "pw";
    request.readOnly = true;
    request.reveal = false;
    return request;
}

// One mountLocalStorage on the main loop; the volume, its wall time and the
// main thread's CPU time in seconds.
struct TimedMount {
    MountedVolume volume;
    double wall = 0, mainThread = 0;
};

inline TimedMount timedMount(VolumeManager& manager, const std::string& path) {
    TimedMount result;
    const double cpu = threadSeconds(), start = nowSeconds();
    result.volume = runOnMainLoop(manager.mountLocalStorage(benchMountRequest(path)));
    result.wall = nowSeconds() - start;
    result.mainThread = threadSeconds() - cpu;
    return result;
}

inline void ejectVolume(VolumeManager& manager, const MountedVolume& volume) {
    runOnMainLoop(manager.eject(volume, false));
}

// The records a bare tessarinefs reads before it mounts `storage`, as the
// road writes them.
inline void registerForBareHost(const std::string& storage) {
    std::vector<uint8_t> head(kStorageHeadBytes);
    const int fd = ::open(storage.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, head.data(), head.size(), 0) != ssize_t(head.size())) std::abort();
    ::close(fd);
    const Uuid identifier = storageIdentifier(head);
    const std::string password = "pw";
    const std::vector<uint8_t> bytes(password.begin(), password.end());
    const std::vector<std::vector<uint8_t>> noKeyFiles;
    registerLocalMountCredentials(identifier, "Bench",
                                  SectorProbeCredentialEnvelope::encodeCredentials(bytes, noKeyFiles, std::nullopt));
    storeReaderFileSource(identifier, TVCKeyFileCapability::fromSelectedPath(storage).transferData());
}

// A bare `tessarinefs mount -r` of `storage` at `point` until its ready line;
// the host's pid, or -1 when it did not mount.
inline pid_t bareHostMount(const std::string& storage, const std::string& point) {
    return hostMountUntilReady({TESSARINEFS_PATH, "mount", "-r", storage, point});
}

// Unmounts and waits for the host to end.
inline void bareHostUnmount(const std::string& point, pid_t host) {
    if (::umount2(point.c_str(), 0) != 0) ::umount2(point.c_str(), MNT_DETACH);
    ::waitpid(host, nullptr, 0);
}

}  // namespace tessarine::bench
