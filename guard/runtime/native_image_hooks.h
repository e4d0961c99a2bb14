#pragma once

#include <memory>

#include "guard/control/native_image_requests.h"
#include "guard/runtime/native_image_attachments.h"

namespace tessarine {

// The server's native image requests handed to `attachments`, each on a
// thread of its own (a polkit prompt or the kernel's read of a user's image
// may take long; connections, and so these threads, are capped per user).
StorageGuardNativeImageHooks storageGuardNativeImageHooks(std::shared_ptr<NativeImageAttachments> attachments);

}  // namespace tessarine
