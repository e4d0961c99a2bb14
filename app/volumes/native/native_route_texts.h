#pragma once

// What a user reads when the native route (the kernel's mount of the
// decrypted ext4, xfs or btrfs volume) fails: the reason in words and what
// to do, never the bare name of the system's error.

#include <string>

namespace tessarine {

// The reason a native mount failed with the POSIX code, as the end of
// "“NAME” cannot be opened: ".
std::string nativeMountFailureReason(int code);

// The reason a native eject failed with the POSIX code, as the end of
// "“PATH” could not be ejected: ".
std::string nativeEjectFailureReason(int code);

// The refusal of a container whose volume only the native route serves, to
// a process that cannot take that route (it is not root).
inline constexpr const char* kNativeRouteNeedsRootText =
    "its volume holds a file system that only the kernel can serve (such as ext4, xfs or btrfs), or it is "
    "damaged. The kernel mounts such volumes only for root: mount it again with sudo.";

}  // namespace tessarine
