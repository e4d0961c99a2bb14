#pragma once

#include "guard/events/guard_prototype_service.h"

namespace tessarine {

class StorageGuardControlServer;
class StorageGuardMountedRuntime;
struct StorageGuardOperationHooks;

// The rules' hooks into `server`: a refusal its denial gate admits becomes a
// notice for the user, and a creation a receipt. Every call returns at once,
// so the event thread never waits on the server's worker. `server` outlives
// the hooks.
StorageGuardEventServerHooks storageGuardEventServerHooks(StorageGuardControlServer& server);

// The server's managed-operation requests handed to `runtime`, which
// outlives the server.
StorageGuardOperationHooks storageGuardOperationHooks(StorageGuardMountedRuntime& runtime);

}  // namespace tessarine
