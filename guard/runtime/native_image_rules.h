#pragma once

#include <functional>
#include <string>
#include <vector>

#include "guard/runtime/native_image_attachments.h"

namespace tessarine {

// The live checks of a native attach: the service's read probe run as the
// user (`probeExecutable --probe-read`), polkit's pkcheck for the requesting
// process (its pid, start time and uid, so that a reused pid never passes)
// with the person asked through their session's agent, and the user's mount
// roots with those given to the service.
NativeImageAttachRules liveNativeImageAttachRules(std::string probeExecutable, std::vector<std::string> extraRoots,
                                                  std::function<void(const std::string&)> log);

}  // namespace tessarine
