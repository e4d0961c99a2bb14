/*
 * Gives volume operations a checked item cast, an errno throw and a wrapper that turns exceptions
 * from a body into a failed reply, leaving the success answer to the body.
 */
#pragma once

// Runs a volume operation's body and answers its failures through the
// volume's failure mapping.

#include <cerrno>
#include <exception>
#include <string>

#include "base/errors/platform_error.h"
#include "fsextension/tessarine_volume.h"

namespace tessarine::fsextension {

// Answers null when the item is null or of another class.
inline TessarineItemRef asTessarineItem(const fskit::ItemRef& item) {
    return std::dynamic_pointer_cast<TessarineItem>(item);
}

[[noreturn]] inline void throwPOSIX(int code) { throw PlatformError::posix(code); }

template <class T, class Body>
void runOperation(TessarineVolume& volume, fskit::Reply<T>& reply, const std::string& label, const std::string& context,
                  Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        reply.fail(volume.mapOperationFailure(error, label, context));
    } catch (const std::bad_alloc&) {
        // Skips the volume's mapping, unlike the handlers around it.
        reply.fail(ENOMEM);
    } catch (const std::exception& error) {
        reply.fail(volume.mapOperationFailure(PlatformError::posix(EIO), label, context));
    }
}

}  // namespace tessarine::fsextension
