#include "guard/daemon/storage_guard_daemon.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "guard/control/machine_preferences.h"
#include "guard/control/service_log.h"
#include "guard/control/storage_guard_control_failure.h"
#include "guard/events/control_server_hooks.h"
#include "guard/events/flag_diagnostics.h"
#include "guard/runtime/immutable_flags.h"
#include "guard/runtime/native_image_hooks.h"
#include "guard/runtime/native_image_rules.h"

namespace tessarine {
namespace {

// Descriptors the service asks for as root when its hard limit is lower.
constexpr rlim_t kWantedDescriptors = 65536;
// How long the last reconcile and the teardown may take after SIGTERM: a
// flag set stays in place anyway and is journaled for the next start.
constexpr auto kStopBound = std::chrono::milliseconds(3500);

std::string ownExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Calls `expired` once `bound` has passed, unless the watchdog is destroyed first.
class StopWatchdog {
public:
    StopWatchdog(std::chrono::milliseconds bound, std::function<void()> expired)
        : expired_(std::move(expired)), thread_(&StopWatchdog::watch, this, bound) {}
    ~StopWatchdog() {
        {
            std::lock_guard hold(lock_);
            finished_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    void watch(std::chrono::milliseconds bound) {
        std::unique_lock hold(lock_);
        if (!changed_.wait_for(hold, bound, [this] { return finished_; })) expired_();
    }

    std::function<void()> expired_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace

StorageGuardDaemon::StorageGuardDaemon(StorageGuardDaemonOptions options) : options_(std::move(options)) {}

int StorageGuardDaemon::run() {
    if (options_.releaseAll) return releaseJournaledFlags();
    raiseDescriptorLimit();
    blockStopSignals();
    readClosedStorageSwitch();
    if (!makeRuntime()) return 1;
    makeServer();
    makeEvents();
    if (!startControl()) return 1;
    startEventSource();
    startProtection();
    reportReady();
    waitForStopSignal();
    stop();
    return 0;
}

int StorageGuardDaemon::releaseJournaledFlags() {
    try {
        return ImmutableFlagEnforcer::releaseAll(options_.configuration.stateDirectory + "/immutable.json",
                                                 std::bind_front(&StorageGuardDaemon::logNotice, this))
                   ? 0
                   : 1;
    } catch (const std::exception& error) {
        log(LogLevel::error, std::string("Cannot release the journaled flags: ") + error.what());
        return 1;
    }
}

// Connections, inventories and flag work all need descriptors: take all the
// soft limit allows, and as root raise a low hard limit.
void StorageGuardDaemon::raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kWantedDescriptors) {
        rlimit raised{kWantedDescriptors, kWantedDescriptors};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        log(LogLevel::error, std::string("Cannot raise the descriptor limit: ") + std::strerror(errno));
}

// Signals are taken by sigwait on this thread only.
void StorageGuardDaemon::blockStopSignals() {
    sigemptyset(&stopSignals_);
    sigaddset(&stopSignals_, SIGTERM);
    sigaddset(&stopSignals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals_, nullptr);
}

// Whether closed storages' flags stay: the switch as saved. The store is
// never read on the main thread.
void StorageGuardDaemon::readClosedStorageSwitch() {
    std::thread(&StorageGuardDaemon::readSavedClosedStorageSwitch, this).join();
}

void StorageGuardDaemon::readSavedClosedStorageSwitch() {
    try {
        options_.closedScope.protectedAtStart =
            StorageGuardMachinePreferences(options_.configuration.stateDirectory).read();
    } catch (const StorageGuardControlError&) {
        options_.closedScope.protectedAtStart = false;
    }
}

bool StorageGuardDaemon::makeRuntime() {
    try {
        runtime_ = std::make_unique<StorageGuardMountedRuntime>(
            options_.configuration.stateDirectory, ownExecutable(), options_.mountRoots,
            std::bind_front(&StorageGuardDaemon::logNotice, this),
            std::bind_front(&StorageGuardDaemon::reportIndexState, this), MonotonicClock::system(),
            options_.closedScope);
    } catch (const std::exception& error) {
        log(LogLevel::error, std::string("MOUNTED RUNTIME NOT READY: ") + error.what());
        return false;
    }
    return true;
}

void StorageGuardDaemon::makeServer() {
    server_.emplace(std::make_unique<StorageGuardMachinePreferences>(options_.configuration.stateDirectory),
                    std::bind_front(&StorageGuardDaemon::applyClosedStorageProtection, this),
                    std::bind_front(&StorageGuardDaemon::updateMount, this));
    readinessTarget_ = &*server_;
    // A user's own native container: its decrypted image attached and mounted read-only.
    nativeImages_ = std::make_shared<NativeImageAttachments>(liveNativeImageAttachRules(
        ownExecutable(), options_.mountRoots, std::bind_front(&StorageGuardDaemon::logNotice, this)));
    server_->installNativeImageHooks(storageGuardNativeImageHooks(nativeImages_));
    // Managed operations: the service makes a permit's one call itself, as
    // its flag refuses it to every other process. Creation ownership needs a
    // receipt of the client's own creation, which nothing here records.
    StorageGuardOperationHooks operationHooks = storageGuardOperationHooks(*runtime_);
    operationHooks.prepareOwnedCreation = nullptr;
    server_->installOperationHooks(std::move(operationHooks));
}

// The event rules. Lines go out on the diagnostics queue; the live source
// connects only once the control server is ready, so no message meets a
// control that is not.
void StorageGuardDaemon::makeEvents() {
    diagnostics_.emplace("com.ombrix.tessarinemount.guard.diagnostics");
    eventSource_ = std::make_unique<MountTableEventSource>();
    GuardPrototypeService::Services services;
    services.memory = runtime_->memory();
    services.mountsChanged = std::bind_front(&StorageGuardDaemon::mountsChanged, this);
    services.flags = std::make_shared<StorageGuardFlagDiagnostics>(*diagnostics_, runtime_->memory(), flagAuditSink);
    services.diagnostics = &*diagnostics_;
    services.log = std::bind_front(&StorageGuardDaemon::logNotice, this);
    services.server = storageGuardEventServerHooks(*server_);
    events_ = std::make_unique<GuardPrototypeService>(*eventSource_, std::move(services));
}

bool StorageGuardDaemon::startControl() {
    std::string reason;
    if (!server_->start(options_.configuration, reason)) {
        log(LogLevel::error, "CONTROL NOT READY: " + reason);
        return false;
    }
    events_->markControlReady();
    log(LogLevel::notice,
        "CONTROL READY: global per-file policy, administrator-only preference changes; no global disk scan");
    log(LogLevel::notice, "Control service listening at " + options_.configuration.socketPath);
    return true;
}

// The live source delivers no unlink or rename to refuse, nor any
// creation: the flags refuse them, and the service makes permitted calls.
void StorageGuardDaemon::startEventSource() {
    std::string reason;
    if (events_->start(reason))
        log(LogLevel::notice,
            "EVENT SOURCE READY: mount-table changes; no per-request unlink, rename or open decisions here");
    else
        log(LogLevel::error, "EVENT SOURCE NOT CONNECTED: " + reason + "; the mount table is read every 3 s");
}

void StorageGuardDaemon::startProtection() {
    std::string reason;
    if (selfTestImmutableProtection(options_.configuration.stateDirectory, reason)) {
        server_->updateProtectionBackendState(true, true, false);
        // READY follows the first inventory.
        runtime_->start(server_->currentStatus().instance);
    } else {
        server_->updateProtectionBackendState(false, false, false);
        log(LogLevel::error, "PROTECTION BACKEND NOT STARTED: " + reason);
    }
}

void StorageGuardDaemon::reportReady() {
    if (options_.readyFd < 0) return;
    [[maybe_unused]] ssize_t written = ::write(options_.readyFd, "READY\n", 6);
    ::close(options_.readyFd);
}

void StorageGuardDaemon::waitForStopSignal() {
    int received = 0;
    sigwait(&stopSignals_, &received);
}

void StorageGuardDaemon::stop() {
    log(LogLevel::notice, "Control service stopping");
    StopWatchdog watchdog(kStopBound, std::bind_front(&StorageGuardDaemon::leaveAfterStopBound, this));
    // No request reaches the runtime from here on.
    server_->stop();
    eventSource_.reset();  // no message reaches the runtime from here on
    runtime_->reconcileBeforeExit();
    readinessTarget_ = nullptr;
    runtime_.reset();  // its threads end while the server still exists
}

// Lines carry requested paths: escaped, a path cannot forge a line.
void StorageGuardDaemon::log(LogLevel level, const std::string& message) const {
    const std::string line = escapeLogText(message);
    unifiedLog("com.ombrix.tessarinemount.guard", "storage-protection", level, line);
    if (options_.logToStandardError) std::fprintf(stderr, "%s\n", line.c_str());
}

void StorageGuardDaemon::logNotice(const std::string& line) const { log(LogLevel::notice, line); }

void StorageGuardDaemon::reportIndexState(StorageGuardIndexState index) {
    if (auto* server = readinessTarget_.load()) server->updateIndexState(std::move(index));
}

bool StorageGuardDaemon::applyClosedStorageProtection(bool enabled) {
    runtime_->setClosedStorageProtection(enabled);
    return true;
}

void StorageGuardDaemon::updateMount(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid,
                                     const Uuid& instance, std::function<bool()> stillWanted,
                                     std::function<void(StorageGuardMountReply)> reply) {
    runtime_->updateMount(request, uid, pid, instance, std::move(stillWanted), std::move(reply));
}

void StorageGuardDaemon::mountsChanged() { runtime_->mountsChanged(); }

void StorageGuardDaemon::leaveAfterStopBound() const {
    log(LogLevel::error, "Control service did not stop in time; leaving with the journaled flags in place");
    std::fflush(stderr);
    ::_exit(0);
}

}  // namespace tessarine
