/*
 * Turns the errors of a failed open and its failed clean-up into one text, built at construction
 * so that later reads cannot fail.
 */
#include "app/volumes/native/native_tvc_open_cleanup_failure.h"

#include "app/runtime/main_actor.h"
#include "base/errors/cancellation_error.h"
#include "base/errors/error.h"

namespace tessarine {

std::string nativeTVCErrorDescription(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& platform) {
        // Tried first, so an Error that is also a std::exception gives its description(), not
        // what().
        return platform.description();
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "unknown error";
    }
}

NativeTVCOpenCleanupFailure::NativeTVCOpenCleanupFailure(std::exception_ptr opening, std::exception_ptr cleanup)
    : opening_(std::move(opening)), cleanup_(std::move(cleanup)) {
    // Reads the members, since the parameters were moved from above.
    description_ = isCancellation(opening_)
                       ? nativeTVCErrorDescription(cleanup_)
                       : nativeTVCErrorDescription(opening_) + "\n" + nativeTVCErrorDescription(cleanup_);
}

}  // namespace tessarine
