#pragma once

#include <map>
#include <set>
#include <vector>

#include "app/volumes/volume_types.h"

namespace tessarine {

// The order in which to eject volumes: `dependents` maps a volume to the
// volumes whose storage file lies on it, and each of those goes first.
// Repeated keys count once; volumes without dependencies keep their
// order; a cycle is appended in input order. Dependents outside `keys` hold
// nothing back.
std::vector<MountedVolumeKey> orderForEject(const std::vector<MountedVolumeKey>& keys,
                                            const std::map<MountedVolumeKey, std::set<MountedVolumeKey>>& dependents);

}  // namespace tessarine
