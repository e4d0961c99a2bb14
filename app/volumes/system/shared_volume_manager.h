#pragma once

// The process's one volume manager over the live record (`VolumeManager::shared`).

#include <functional>
#include <memory>
#include <string>

#include "app/volumes/native/native_lifecycle_owner_spawn.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

// Where important events go once delivered on the main actor; none: the
// event is dropped. The notification layer sets it.
using ImportantEventSink = std::function<void(const ImportantNotificationEvent&)>;
void setImportantEventSink(ImportantEventSink sink);

// The live notifier: queues the event for the main actor and returns at
// once, without waiting for its delivery.
void notifyImportantEvent(const ImportantNotificationEvent& event);

// What the shared manager is built with: the live record's options and the
// manager's environment, each asked once, when the manager is first used.
class SharedVolumeManagerSetup {
public:
    virtual ~SharedVolumeManagerSetup() = default;

    virtual LiveSystemOptions options() = 0;
    virtual VolumeManager::Environment environment() = 0;
};

// A process that configures none: the live record's defaults with the live
// mount and protection operations bound, and the manager's own environment.
class LiveVolumeManagerSetup final : public SharedVolumeManagerSetup {
public:
    LiveSystemOptions options() override;
    VolumeManager::Environment environment() override;
};

// The setup of the shared manager; call before its first use (later calls
// change nothing once it exists). None: LiveVolumeManagerSetup.
void configureSharedVolumeManager(std::shared_ptr<SharedVolumeManagerSetup> setup);

// A manager over the live record with the native route bound as the shared
// one has it: the native open, launch recovery, session records and lifecycle
// owners (run as `ownerExecutable`). New opens take the route when the
// options mark the open hooks bound.
std::unique_ptr<VolumeManager> makeNativeBoundVolumeManager(
    LiveSystemOptions options, VolumeManager::NotifyImportantEvent notify, VolumeManager::Environment environment = {},
    std::string ownerExecutable = kNativeLifecycleOwnerExecutable);

// Made on first use, on the main actor; lives for the rest of the process.
VolumeManager& sharedVolumeManager();

}  // namespace tessarine
