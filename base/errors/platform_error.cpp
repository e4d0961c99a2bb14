#include "base/errors/platform_error.h"

#include <cerrno>
#include <cstring>

namespace tessarine {

PlatformError::PlatformError(std::string domain, int code, std::optional<std::string> localizedDescription,
                             std::shared_ptr<const Error> underlying)
    : domain_(std::move(domain)),
      code_(code),
      localizedDescription_(std::move(localizedDescription)),
      underlying_(std::move(underlying)) {}

int PlatformError::knownPosixCode(int code) noexcept { return code > 0 && code <= EHWPOISON ? code : EIO; }

PlatformError PlatformError::posix(int code) { return PlatformError(kPOSIXErrorDomain, knownPosixCode(code)); }

std::string PlatformError::description() const {
    if (localizedDescription_) return *localizedDescription_;
    if (domain_ == kPOSIXErrorDomain) return posixErrorText(code_);
    return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string posixErrorText(int code) {
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);  // the GNU form answers the text
}

std::string errorDomainAndCode(const std::exception_ptr& error) {
    std::string domain = kPOSIXErrorDomain;
    int code = EIO;
    try {
        std::rethrow_exception(error);
    } catch (const Error& typed) {
        domain = typed.errorDomain();
        code = typed.errorCode();
    } catch (...) {
    }
    return "domain=" + domain + " code=" + std::to_string(code);
}

std::optional<int> posixCodeOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        if (error.errorDomain() == kPOSIXErrorDomain) return error.errorCode();
        // A failure put into words keeps the code it came from nested.
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr())
            return posixCodeOf(nested->nested_ptr());
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace tessarine
