#pragma once

#include <string>
#include <string_view>

namespace tessarine::fskit {

// Error domains that reach the file-system layer. The engine's errors keep
// their own domain names; the layer only needs to tell these apart.
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kFSKitErrorDomain = "FSKitErrorDomain";
inline constexpr std::string_view kStorageBuildPolicyErrorDomain = "TessarineEngine.StorageBuildPolicyError";
inline constexpr std::string_view kCancellationErrorDomain = "TessarineEngine.CancellationError";
inline constexpr std::string_view kKeychainErrorDomain = "NSOSStatusErrorDomain";

// The layer's own error code for a directory cookie past the end.
inline constexpr int kInvalidDirectoryCookie = 4506;
// The keychain's "item not found" status.
inline constexpr int kKeychainItemNotFound = -25300;

// An error as volumes and file systems hand it to their replies: a domain, a
// code and a text. Any error type with errorDomain(), errorCode() and
// description() bridges through bridging().
struct FSError {
    std::string domain;
    int code = 0;
    std::string message;

    // A POSIX error; the message is the platform's text for the code.
    static FSError posix(int code);
    static FSError invalidDirectoryCookie();

    template <class E>
    static FSError bridging(const E& error) {
        return FSError{error.errorDomain(), error.errorCode(), error.description()};
    }

    bool isPOSIX(int posixCode) const noexcept { return domain == kPOSIXErrorDomain && code == posixCode; }
    // "<domain> <code>" for default log lines: messages may name paths
    // inside a storage, so they go to debug lines only.
    std::string summary() const { return domain + " " + std::to_string(code); }
    friend bool operator==(const FSError&, const FSError&) = default;
};

// The errno a kernel request is answered with for an error: POSIX codes as
// they are (unknown ones EIO); the edition's read-only refusal EROFS, its
// network and unverified-stream refusals EACCES; a directory cookie past the
// end EINVAL; cancellation ECANCELED; a keychain item not found ENOENT;
// anything else EIO.
int errnoForError(const FSError& error) noexcept;

}  // namespace tessarine::fskit
