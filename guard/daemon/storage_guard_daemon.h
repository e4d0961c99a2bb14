#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "guard/control/control_server.h"
#include "guard/daemon/storage_guard_daemon_options.h"
#include "guard/events/guard_prototype_service.h"
#include "guard/events/mount_table_source.h"
#include "guard/runtime/mounted_runtime.h"
#include "guard/runtime/native_image_attachments.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/log/unified_log.h"

namespace tessarine {

// The protection service's process: it owns the service's parts, builds each
// once the part it needs is there, serves until SIGTERM or SIGINT and takes
// the parts down within the stop bound. The members are declared in the
// order they are built, so that they go in the reverse one.
class StorageGuardDaemon {
public:
    explicit StorageGuardDaemon(StorageGuardDaemonOptions options);

    StorageGuardDaemon(const StorageGuardDaemon&) = delete;
    StorageGuardDaemon& operator=(const StorageGuardDaemon&) = delete;

    // The process's exit status: 0 once stopped (or once --release-all
    // cleared the journal), 1 when a part cannot start.
    int run();

private:
    int releaseJournaledFlags();
    void raiseDescriptorLimit();
    void blockStopSignals();
    void readClosedStorageSwitch();
    void readSavedClosedStorageSwitch();
    bool makeRuntime();
    void makeServer();
    void makeEvents();
    bool startControl();
    void startEventSource();
    void startProtection();
    void reportReady();
    void waitForStopSignal();
    void stop();

    // What the parts call back.
    void log(LogLevel level, const std::string& message) const;
    void logNotice(const std::string& line) const;
    void reportIndexState(StorageGuardIndexState index);
    bool applyClosedStorageProtection(bool enabled);
    void updateMount(const StorageGuardMountRequest& request, uint32_t uid, int32_t pid, const Uuid& instance,
                     std::function<bool()> stillWanted, std::function<void(StorageGuardMountReply)> reply);
    void mountsChanged();
    [[noreturn]] void leaveAfterStopBound() const;

    StorageGuardDaemonOptions options_;
    sigset_t stopSignals_{};
    // The runtime reports readiness from its queue; the server takes it once it exists.
    std::atomic<StorageGuardControlServer*> readinessTarget_{nullptr};
    std::unique_ptr<StorageGuardMountedRuntime> runtime_;
    std::optional<StorageGuardControlServer> server_;
    std::shared_ptr<NativeImageAttachments> nativeImages_;
    std::optional<SerialQueue> diagnostics_;
    std::unique_ptr<MountTableEventSource> eventSource_;
    std::unique_ptr<GuardPrototypeService> events_;
};

}  // namespace tessarine
