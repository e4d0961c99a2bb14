/*
 * Gives the texts of a password operation and wipes the passwords of a request when it is
 * destroyed.
 */
#include "app/ui/storagekeys/storage_password_request.h"

#include <QCoreApplication>

#include "app/runtime/secret_string.h"
#include "base/memory/wipe_secret.h"

namespace tessarine {

std::string_view rawValue(StoragePasswordOperation operation) noexcept {
    return operation == StoragePasswordOperation::change ? "change" : "add";
}

// Translated at each call, so the text follows the translator installed at that moment.
std::string title(StoragePasswordOperation operation) {
    const char* key = operation == StoragePasswordOperation::change ? "Change Password" : "Add Password";
    return QCoreApplication::translate("StoragePasswordOperation", key).toStdString();
}

// Each copy of a request wipes its own strings, so a copy handed to other code stays usable after
// this one is gone. A request without a hidden credential has nothing to wipe there.
StoragePasswordRequest::~StoragePasswordRequest() {
    wipeSecret(currentPassword);
    wipeSecret(newPassword);
    if (hidden) wipeSecret(hidden->password);
    for (StorageHiddenCredential& credential : protectedCredentials) wipeSecret(credential.password);
}

}  // namespace tessarine
