#pragma once

// The lifecycle owner's close over the volume manager: it rebuilds the
// session from the record with the manager's session operations, bound as
// for any session retired from its record.

#include <QCoro/QCoroTask>

#include <memory>

#include "app/volumes/native/route/native_session_hooks.h"

namespace tessarine {

class VolumeManager;

// Closes the session of `record` without force. The hooks get the record's
// source and read-only flag, block transport when the manager uses block
// devices or the record holds a transport (its image starts the cell), and
// persist at every phase without starting an owner. Throws the close's error.
QCoro::Task<void> closeNativeSessionFromRecord(VolumeManager& manager,
                                               std::shared_ptr<NativeSessionOperations> operations,
                                               NativeSessionSnapshot record, StorageURL recordURL);

}  // namespace tessarine
