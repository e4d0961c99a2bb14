/*
 * Compares the running system's version with a required one, major number first.
 */
#include "platform/fskit/file_system.h"

namespace tessarine::fskit {

bool Platform::isAtLeast(int major, int minor) {
    Version v = osVersion();
    return v.major > major || (v.major == major && v.minor >= minor);
}

}  // namespace tessarine::fskit
