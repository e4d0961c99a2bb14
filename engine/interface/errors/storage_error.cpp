/*
 * Turns a storage error into a POSIX number or a sentence, and turns the engine's numeric open
 * result into such an error. The number and the sentence are each chosen by a switch over the
 * kind, so a new kind has to be considered in both. Operation, path and engine code enter the
 * sentence but not the number. Open results take the opposite path: the raw code is logged first
 * and then mapped to a kind.
 */
#include "engine/interface/errors/storage_error.h"

#include <cerrno>

#include "engine/interface/diagnostics/storage_open_diagnostics.h"

namespace tessarine {

int StorageError::posixCode() const noexcept {
    switch (kind_) {
        case Kind::notFound:
            return ENOENT;
        case Kind::alreadyExists:
            return EEXIST;
        case Kind::notEmpty:
            return ENOTEMPTY;
        case Kind::notSupported:
            return ENOTSUP;
        case Kind::invalidArgument:
            return EINVAL;
        case Kind::invalidPassword:
            return EACCES;
        case Kind::notAStorage:
            return ENODEV;
        case Kind::notOpen:
            return ENXIO;
        case Kind::hasOpenFiles:
            return EBUSY;
        case Kind::readOnly:
            return EROFS;
        // The open, create and close failures, operationFailed and queryInterfaceFailed end here.
        // A new kind without its own case becomes EIO too, with no compiler warning about it.
        default:
            return EIO;
    }
}

std::string StorageError::description() const {
    std::string code = std::to_string(code_);
    switch (kind_) {
        case Kind::fileSystemOpenFailed:
            return "The storage was unlocked, but its file system could not be opened. (file SDK code " + code + ")";
        case Kind::openFailed:
            return "open failed (engine code " + code + ")";
        case Kind::createFailed:
            return "create failed (engine code " + code + ")";
        case Kind::closeFailed:
            return "close failed (engine code " + code + ")";
        case Kind::notFound:
            return "not found: " + text_;
        case Kind::alreadyExists:
            return "already exists: " + text_;
        case Kind::notEmpty:
            return "directory not empty: " + text_;
        case Kind::operationFailed:
            return operation_ + " failed for " + text_ + " (engine code " + code + ")";
        case Kind::notSupported:
            return "not supported: " + text_;
        case Kind::invalidArgument:
            return "invalid argument: " + text_;
        case Kind::invalidPassword:
            return "invalid password";
        case Kind::notAStorage:
            return "not a Tessarine storage";
        case Kind::queryInterfaceFailed:
            return "engine query interface failed";
        case Kind::notOpen:
            return "storage is not open";
        case Kind::hasOpenFiles:
            return "storage still has open files";
        case Kind::readOnly:
            return "storage is read-only";
    }
    // Reached only when kind_ holds a value outside the enumerators, since each of them returns
    // above.
    return "storage error";
}

// Logging comes before the mapping because -4 and -2 become kinds that carry no code, so the
// number survives only in the diagnostic line. For example, -2 becomes invalidPassword and later
// EACCES, while -1 takes the default and reads "open failed (engine code -1)".
StorageError fileSDKOpenFailure(int32_t code) {
    if (code < 0) StorageOpenDiagnostics::emit("stage=fileSDKOpen sdk_return=" + std::to_string(code), true);
    switch (code) {
        case -4:
            return StorageError::queryInterfaceFailed();
        case -3:
            return StorageError::fileSystemOpenFailed(-3);
        case -2:
            return StorageError::invalidPassword();
        default:
            return StorageError::openFailed(code);
    }
}

}  // namespace tessarine
