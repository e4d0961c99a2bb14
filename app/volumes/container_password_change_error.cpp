/*
 * Turns the kind of a failed password change into text for the user: a description for each kind,
 * and a suggestion only for some. Both look their sentences up in one translation context.
 */
#include "app/volumes/container_password_change_error.h"

#include <QCoreApplication>

namespace tessarine {
namespace {

// The key is the English sentence itself, and translate returns it unchanged when no translation
// is found. Rewording a literal below therefore also detaches it from its existing translation.
std::string passwordChangeText(const char* key) {
    return QCoreApplication::translate("ContainerPasswordChangeError", key).toStdString();
}

}  // namespace

std::string ContainerPasswordChangeError::description() const {
    switch (kind_) {
        case Kind::inUse:
            // Only the opening words are translated; a holder "studio-pc" gives "The storage is
            // marked as in use by studio-pc."
            return passwordChangeText("The storage is marked as in use by ") + holder_ + ".";
        case Kind::mounted:
            return passwordChangeText("Close the storage before changing its password.");
        case Kind::localFileRequired:
            return passwordChangeText("Select a local storage file or a file on an SMB share to change its password.");
        case Kind::incorrectCurrentPassword:
            return passwordChangeText("The current password is incorrect.");
        case Kind::passwordChangedButSavedPasswordNotUpdated:
            return passwordChangeText("The password was changed, but the saved password could not be updated.");
        // Leaves the switch for the return at the end, so the function has a value on every path.
        case Kind::passwordAddedButSavedPasswordNotUpdated:
            break;
    }
    return passwordChangeText("The password was added, but the previously saved password could not be updated.");
}

std::optional<std::string> ContainerPasswordChangeError::recoverySuggestion() const {
    switch (kind_) {
        case Kind::inUse:
            return passwordChangeText(
                "Close the storage in the application or on the computer that is using it, then try again.");
        // In both cases the new password already works and only the saved copy is out of date, so
        // one suggestion serves both.
        case Kind::passwordChangedButSavedPasswordNotUpdated:
        case Kind::passwordAddedButSavedPasswordNotUpdated:
            return passwordChangeText("Open the storage with the new password and save it again if desired.");
        case Kind::mounted:
        case Kind::localFileRequired:
        case Kind::incorrectCurrentPassword:
            break;
    }
    return std::nullopt;
}

}  // namespace tessarine
