#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/error.h"

namespace tessarine {

inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
// The application framework's own errors (file read failures, cancellation by
// the user, data in the wrong format).
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
// Codes of that domain: no such file, a file whose contents do not read, a
// feature the system does not offer.
inline constexpr int kCocoaFileNoSuchFile = 4;
inline constexpr int kCocoaFileReadCorruptFile = 259;
inline constexpr int kCocoaFeatureUnsupported = 3328;
// The keychain layer's status codes.
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// A platform error object: a domain, a code and an optional user-information
// of a localized description and an underlying error.
class PlatformError final : public ErrorOf<PlatformError> {
public:
    PlatformError(std::string domain, int code, std::optional<std::string> localizedDescription = std::nullopt,
                  std::shared_ptr<const Error> underlying = nullptr);

    // A POSIX error with nothing attached. Codes the platform does not know
    // (0, negative, past the last errno) become EIO.
    static PlatformError posix(int code);
    static int knownPosixCode(int code) noexcept;

    std::string errorDomain() const override { return domain_; }
    int errorCode() const override { return code_; }
    // The attached description, else the platform's text for the code.
    std::string description() const override;

    const std::optional<std::string>& localizedDescription() const noexcept { return localizedDescription_; }
    const std::shared_ptr<const Error>& underlying() const noexcept { return underlying_; }

private:
    std::string domain_;
    int code_;
    std::optional<std::string> localizedDescription_;
    std::shared_ptr<const Error> underlying_;
};

// The platform's text for a POSIX error number.
std::string posixErrorText(int code);

// "domain=<domain> code=<code>" of the error, for the diagnostics' failure
// lines; an error of no known kind counts as POSIX EIO.
std::string errorDomainAndCode(const std::exception_ptr& error);

// The code of a POSIX error; none for any other failure.
std::optional<int> posixCodeOf(const std::exception_ptr& failure);

}  // namespace tessarine
