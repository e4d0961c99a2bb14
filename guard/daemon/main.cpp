// tessarine-guard: the protection service, run as root.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guard/control/control_server.h"
#include "guard/control/machine_preferences.h"
#include "guard/control/service_log.h"
#include "guard/control/storage_guard_control_failure.h"
#include "guard/events/control_server_hooks.h"
#include "guard/events/guard_prototype_service.h"
#include "guard/events/mount_table_source.h"
#include "guard/protocol/guard_version.h"
#include "guard/runtime/mounted_runtime.h"
#include "guard/runtime/native_image_hooks.h"
#include "guard/runtime/native_image_rules.h"
#include "platform/log/unified_log.h"
#include "platform/text/decimal_number.h"
#include "platform/thread/main_thread.h"

namespace {

using namespace tessarine;

constexpr const char* kUsage =
    "usage: tessarine-guard [--socket PATH] [--state-dir DIR] [--client-exe PATH]... [--mount-root DIR]...\n"
    "                       [--closed-storage-root DIR]... [--idle-timeout SECONDS] [--ready-fd N]\n"
    "                       [--log-stderr] [--release-all]\n"
    "       tessarine-guard --help | --version\n"
    "The storage protection service, run as root (scripts/run starts it, or systemctl start tessarine-guard).\n";

// Descriptors the service asks for as root when its hard limit is lower.
constexpr rlim_t kWantedDescriptors = 65536;
// How long the last reconcile and the teardown may take after SIGTERM: a
// flag set stays in place anyway and is journaled for the next start.
constexpr auto kStopBound = std::chrono::milliseconds(3500);

bool logToStandardError = false;

// Lines carry requested paths: escaped, a path cannot forge a line.
void serviceLog(LogLevel level, const std::string& message) {
    const std::string line = escapeLogText(message);
    unifiedLog("com.ombrix.tessarinemount.guard", "storage-protection", level, line);
    if (logToStandardError) std::fprintf(stderr, "%s\n", line.c_str());
}

// Connections, inventories and flag work all need descriptors: take all the
// soft limit allows, and as root raise a low hard limit.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kWantedDescriptors) {
        rlimit raised{kWantedDescriptors, kWantedDescriptors};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        serviceLog(LogLevel::error, std::string("Cannot raise the descriptor limit: ") + std::strerror(errno));
}

// Ends the process once `bound` has passed unless `finish` came first.
class StopWatchdog {
public:
    explicit StopWatchdog(std::chrono::milliseconds bound)
        : thread_([this, bound] {
              std::unique_lock hold(lock_);
              if (changed_.wait_for(hold, bound, [this] { return finished_; })) return;
              serviceLog(LogLevel::error,
                         "Control service did not stop in time; leaving with the journaled flags in place");
              std::fflush(stderr);
              ::_exit(0);
          }) {}
    ~StopWatchdog() {
        {
            std::lock_guard hold(lock_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    // A short-lived child of the service, run as a requesting user.
    if (argc > 1 && std::string(argv[1]) == "--probe-read") {
        const auto probe = parseReadProbeArguments(std::vector<std::string>(argv + 2, argv + argc));
        return probe ? runReadProbe(probe->first, probe->second) : 2;
    }
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::puts(storageGuardVersionLine(storageGuardBuildVersion()).c_str());
        return 0;
    }
    MainThread::registerCurrent();
    StorageGuardControlConfiguration configuration;
    bool clientGiven = false;
    int readyFd = -1;
    bool releaseAll = false;
    std::vector<std::string> mountRoots;
    // Where closed storages are protected: every local file system unless
    // folders are named (a test's own, so that it flags no other storage).
    StorageGuardClosedStorageScope closedScope;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (argument == "--socket") {
            configuration.socketPath = value();
        } else if (argument == "--state-dir") {
            configuration.stateDirectory = value();
        } else if (argument == "--client-exe") {
            if (!clientGiven) configuration.clientExecutables.clear();
            clientGiven = true;
            configuration.clientExecutables.push_back(value());
        } else if (argument == "--mount-root") {
            const std::string root = value();
            if (!root.starts_with("/")) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            mountRoots.push_back(root);
        } else if (argument == "--closed-storage-root") {
            const std::string root = value();
            if (!root.starts_with("/")) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            closedScope.roots.push_back(root);
        } else if (argument == "--idle-timeout") {
            const int seconds = std::atoi(value().c_str());
            if (seconds <= 0) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            configuration.limits.idleTimeout = std::chrono::seconds(seconds);
        } else if (argument == "--ready-fd") {
            const std::string text = value();
            const std::optional<int> fd = descriptorNumber(text);
            if (!fd) {
                std::fprintf(stderr, "tessarine-guard: --ready-fd takes a descriptor number, not \"%s\"\n",
                             text.c_str());
                std::fputs(kUsage, stderr);
                return 2;
            }
            readyFd = *fd;
        } else if (argument == "--release-all") {
            releaseAll = true;
        } else if (argument == "--log-stderr") {
            logToStandardError = true;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    auto log = [](const std::string& line) { serviceLog(LogLevel::notice, line); };
    if (releaseAll) {
        try {
            return ImmutableFlagEnforcer::releaseAll(configuration.stateDirectory + "/immutable.json", log) ? 0 : 1;
        } catch (const std::exception& error) {
            serviceLog(LogLevel::error, std::string("Cannot release the journaled flags: ") + error.what());
            return 1;
        }
    }

    raiseDescriptorLimit();
    // Signals are taken by sigwait on this thread only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The runtime reports readiness from its queue; the server takes it once it exists.
    static std::atomic<StorageGuardControlServer*> readinessTarget{nullptr};
    std::unique_ptr<StorageGuardMountedRuntime> runtime;
    // Whether closed storages' flags stay: the switch as saved. The store is
    // never read on the main thread.
    std::thread([&] {
        try {
            closedScope.protectedAtStart = StorageGuardMachinePreferences(configuration.stateDirectory).read();
        } catch (const StorageGuardControlError&) {
            closedScope.protectedAtStart = false;
        }
    }).join();
    try {
        runtime = std::make_unique<StorageGuardMountedRuntime>(
            configuration.stateDirectory, std::filesystem::read_symlink("/proc/self/exe").string(), mountRoots, log,
            [](StorageGuardIndexState index) {
                if (auto* server = readinessTarget.load()) server->updateIndexState(std::move(index));
            },
            MonotonicClock::system(), closedScope);
    } catch (const std::exception& error) {
        serviceLog(LogLevel::error, std::string("MOUNTED RUNTIME NOT READY: ") + error.what());
        return 1;
    }
    StorageGuardControlServer server(
        std::make_unique<StorageGuardMachinePreferences>(configuration.stateDirectory),
        [&runtime](bool enabled) {
            runtime->setClosedStorageProtection(enabled);
            return true;
        },
        [&runtime](const StorageGuardMountRequest& request, uint32_t uid, int32_t pid, const Uuid& instance,
                   std::function<bool()> stillWanted, std::function<void(StorageGuardMountReply)> reply) {
            runtime->updateMount(request, uid, pid, instance, std::move(stillWanted), std::move(reply));
        });
    readinessTarget = &server;
    // A user's own native container: its decrypted image attached and mounted read-only.
    auto nativeImages = std::make_shared<NativeImageAttachments>(
        liveNativeImageAttachRules(std::filesystem::read_symlink("/proc/self/exe").string(), mountRoots, log));
    server.installNativeImageHooks(storageGuardNativeImageHooks(nativeImages));
    // Managed operations: the service makes a permit's one call itself, as
    // its flag refuses it to every other process. Creation ownership needs a
    // receipt of the client's own creation, which nothing here records.
    StorageGuardOperationHooks operationHooks = storageGuardOperationHooks(*runtime);
    operationHooks.prepareOwnedCreation = nullptr;
    server.installOperationHooks(std::move(operationHooks));

    // The event rules. Lines go out on the diagnostics queue; the live source
    // connects only once the control server is ready, so no message meets a
    // control that is not.
    SerialQueue diagnostics("com.ombrix.tessarinemount.guard.diagnostics");
    auto eventSource = std::make_unique<MountTableEventSource>();
    GuardPrototypeService::Services eventServices;
    eventServices.memory = runtime->memory();
    eventServices.mountsChanged = [&runtime] { runtime->mountsChanged(); };
    eventServices.flags = std::make_shared<StorageGuardFlagDiagnostics>(diagnostics, runtime->memory(), flagAuditSink);
    eventServices.diagnostics = &diagnostics;
    eventServices.log = log;
    eventServices.server = storageGuardEventServerHooks(server);
    auto events = std::make_unique<GuardPrototypeService>(*eventSource, std::move(eventServices));

    std::string reason;
    if (!server.start(configuration, reason)) {
        serviceLog(LogLevel::error, "CONTROL NOT READY: " + reason);
        return 1;
    }
    events->markControlReady();
    serviceLog(LogLevel::notice,
               "CONTROL READY: global per-file policy, administrator-only preference changes; no global disk scan");
    serviceLog(LogLevel::notice, "Control service listening at " + configuration.socketPath);
    // The live source delivers no unlink or rename to refuse, nor any
    // creation: the flags refuse them, and the service makes permitted calls.
    std::string sourceReason;
    if (events->start(sourceReason))
        serviceLog(LogLevel::notice,
                   "EVENT SOURCE READY: mount-table changes; no per-request unlink, rename or open decisions here");
    else
        serviceLog(LogLevel::error,
                   "EVENT SOURCE NOT CONNECTED: " + sourceReason + "; the mount table is read every 3 s");
    std::string backendReason;
    if (selfTestImmutableProtection(configuration.stateDirectory, backendReason)) {
        server.updateProtectionBackendState(true, true, false);
        // READY follows the first inventory.
        runtime->start(server.currentStatus().instance);
    } else {
        server.updateProtectionBackendState(false, false, false);
        serviceLog(LogLevel::error, "PROTECTION BACKEND NOT STARTED: " + backendReason);
    }
    if (readyFd >= 0) {
        [[maybe_unused]] ssize_t written = ::write(readyFd, "READY\n", 6);
        ::close(readyFd);
    }
    int received = 0;
    sigwait(&stopSignals, &received);
    serviceLog(LogLevel::notice, "Control service stopping");
    StopWatchdog watchdog(kStopBound);
    // No request reaches the runtime from here on.
    server.stop();
    eventSource.reset();  // no message reaches the runtime from here on
    runtime->reconcileBeforeExit();
    readinessTarget = nullptr;
    runtime.reset();  // its threads end while the server still exists
    return 0;
}
