#pragma once

// The lifecycle owners that run for a native session: processes of this user
// (or of `user`) started with the owner's arguments for that session's
// request.

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tessarine {

// `requestText` is the request's upper-case UUID, as the owner's arguments
// carry it.
std::vector<pid_t> lifecycleOwnerProcessesOf(const std::string& requestText, uid_t user = ::getuid());

}  // namespace tessarine
