#pragma once

#include "app/volumes/volume_manager.h"

namespace tessarine {

// Binds the volume manager's cloud file hooks that are still empty to the
// real proxy files and bootstrap cache of this user (the removal of one
// proxy, the sweep of stale proxies and the locked prune of the cache) and
// the identifier of a cloud storage.
void bindCloudFileNeighbours(VolumeManagerNeighbours& neighbours);

}  // namespace tessarine
