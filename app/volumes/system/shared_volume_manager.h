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

// The options and the environment the shared manager is built with; call
// before its first use (later calls change nothing once it exists). None: the
// live record's defaults with the live mount operations bound, and the
// manager's own environment.
void configureSharedVolumeManager(std::function<LiveSystemOptions()> options,
                                  std::function<VolumeManager::Environment()> environment = {});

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
