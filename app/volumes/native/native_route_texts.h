#pragma once

// What a user reads when the native route (the kernel's mount of the
// decrypted ext4, xfs or btrfs volume) fails: the reason in words and what
// to do, never the bare name of the system's error.

#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "base/errors/platform_error.h"

namespace tessarine {

// The reason a native mount failed with the POSIX code, as the end of
// "“NAME” cannot be opened: ".
std::string nativeMountFailureReason(int code);

// The reason a native eject failed with the POSIX code, as the end of
// "“PATH” could not be ejected: ".
std::string nativeEjectFailureReason(int code);

// The reason the protection service refused to attach a user's native image
// (its reply's refusal: "storageUnreadable", "notAuthorized", "tooMany",
// "noVolume", …), as the end of "“NAME” cannot be opened: ". A refusal it
// does not know is not repeated: it comes from another process.
std::string nativeServiceRefusalReason(std::string_view refusal);

// A native step's failure already in words (the protection service's
// refusal): POSIX `code` to callers that act on it, the words to the person.
class NativeFailureInWords final : public ErrorOf<NativeFailureInWords> {
public:
    NativeFailureInWords(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
    std::string errorDomain() const override { return kPOSIXErrorDomain; }
    int errorCode() const override { return code_; }
    std::string description() const override { return reason_; }

private:
    int code_;
    std::string reason_;
};

// The refusal of a container whose volume only the native route serves, to
// a process that cannot take that route (it is not root).
inline constexpr const char* kNativeRouteNeedsRootText =
    "its volume holds a file system that only the kernel can serve (such as ext4, xfs or btrfs), or it is "
    "damaged. The kernel mounts such volumes only for root: mount it again with sudo.";

}  // namespace tessarine
