#pragma once

#include <functional>

#include "guard/runtime/read_probe.h"

namespace tessarine {

// Runs `call` (answers 0 or an errno) on a thread of its own whose file-system
// ids and groups are the requester's: the kernel then checks its path and
// permission rules as for the requester itself, with none of root's override
// rights (a non-zero fsuid drops them from the thread). Only that thread ever
// changes ids; it ends with the call. Answers EPERM when the ids would not take.
int callAsRequester(const StorageGuardPeerCredentials& requester, const std::function<int()>& call);

}  // namespace tessarine
