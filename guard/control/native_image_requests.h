#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "guard/protocol/native_image_records.h"
#include "platform/ipc/control_frames.h"

namespace tessarine {

// The runtime's handlers of a user's native image attach and detach. The
// server has decoded the request and checked its instance; each handler
// replies once, from any thread, and never blocks the caller.
struct StorageGuardNativeImageHooks {
    std::function<void(uint32_t uid, int32_t pid, std::shared_ptr<const PassedDescriptor> image, std::string name,
                       std::function<void(StorageGuardNativeAttachReply)> reply)>
        attach;
    std::function<void(uint32_t uid, Uuid id, std::function<void(StorageGuardNativeDetachReply)> reply)> detach;
};

}  // namespace tessarine
