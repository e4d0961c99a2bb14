#pragma once

// The lifecycle owner over the volume manager: its waits are the manager's
// `sleep`, its inventory asks the mount host's image and disk listings and
// the presence check, and its close rebuilds the session from the record
// with the manager's session operations, bound as for any session retired
// from its record.

#include <QCoro/QCoroTask>

#include "app/volumes/native/native_lifecycle_inventory.h"
#include "app/volumes/native/native_lifecycle_owner_mode.h"
#include "app/volumes/native/route/native_session_hooks.h"

namespace tessarine {

class VolumeManager;

// Closes the session of `record` without force. The hooks get the record's
// source and read-only flag, block transport when the manager uses block
// devices or the record holds a transport (its image starts the cell), and
// persist at every phase without starting an owner. Throws the close's error.
QCoro::Task<void> closeNativeSessionFromRecord(VolumeManager& manager, NativeSessionOperations operations,
                                               NativeSessionSnapshot record, StorageURL recordURL);

// The owner's steps with their live defaults and the manager's members;
// `inventory` gives what the manager cannot (the service mount look-up). The
// manager must outlive the steps.
NativeLifecycleOwnerSteps nativeLifecycleOwnerSteps(VolumeManager& manager, NativeSessionOperations operations,
                                                    NativeLifecycleInventoryOperations inventory);

}  // namespace tessarine
