#pragma once

#include <exception>
#include <string>

namespace tessarine {

// The text a window shows for an error: its description and, for a
// LocalizedError with a recovery suggestion, one space and the suggestion.
// An exception of no known kind shows what() of it.
std::string userFacingErrorText(const std::exception& error);
// The same for a caught failure; one that is no std::exception shows the
// fixed unknown-error text.
std::string userFacingErrorText(const std::exception_ptr& failure);

// The text shown for a failed storage open, first rule that fits:
//   - the engine's StorageError: its own description;
//   - a LocalizedError with a description that is not blank: userFacingErrorText;
//   - any other Error (it declares a domain and a code), a keychain error
//     (NSOSStatusErrorDomain) and a std::system_error of the POSIX codes
//     (NSPOSIXErrorDomain): userFacingErrorText and " (<domain>, code <code>)";
//   - anything else: the fixed unknown-error text.
std::string storageOpenErrorText(const std::exception& error);
std::string storageOpenErrorText(const std::exception_ptr& failure);

}  // namespace tessarine
