#include "platform/fskit/fs_error.h"

#include <cerrno>
#include <cstring>

namespace tessarine::fskit {
namespace {
// The largest errno this platform defines.
constexpr int kLastPOSIXCode = EHWPOISON;

int knownPOSIXCode(int code) noexcept { return code > 0 && code <= kLastPOSIXCode ? code : EIO; }
}  // namespace

FSError FSError::posix(int code) {
    char buffer[128];
    // The GNU strerror_r answers a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return FSError{std::string(kPOSIXErrorDomain), code, text ? text : ""};
}

FSError FSError::invalidDirectoryCookie() {
    return FSError{std::string(kFSKitErrorDomain), kInvalidDirectoryCookie, "Invalid directory cookie"};
}

int errnoForError(const FSError& error) noexcept {
    if (error.domain == kPOSIXErrorDomain) return knownPOSIXCode(error.code);
    if (error.domain == kStorageBuildPolicyErrorDomain) {
        // readOnlyEdition 0, networkStorageUnavailable 1, unverifiedStream 2.
        if (error.code == 0) return EROFS;
        if (error.code == 1 || error.code == 2) return EACCES;
        return EIO;
    }
    if (error.domain == kFSKitErrorDomain && error.code == kInvalidDirectoryCookie) return EINVAL;
    if (error.domain == kCancellationErrorDomain) return ECANCELED;
    if (error.domain == kKeychainErrorDomain && error.code == kKeychainItemNotFound) return ENOENT;
    return EIO;
}

}  // namespace tessarine::fskit
