#pragma once

#include <map>
#include <set>
#include <vector>

#include "app/volumes/volume_types.h"

namespace tessarine {

// The order in which to eject volumes: `dependents` maps a volume to the
// volumes whose storage file lies on it, and each of those goes first.
// Repeated identifiers count once; volumes without dependencies keep their
// order; a cycle is appended in input order. Dependents outside `ids` hold
// nothing back.
std::vector<Uuid> orderForEject(const std::vector<Uuid>& ids,
                                const std::map<Uuid, std::set<Uuid, UuidLess>, UuidLess>& dependents);

}  // namespace tessarine
