/*
 * Gives each kind its message for the user; only the mismatch message depends on the error's data,
 * naming the expected type as a file extension.
 */
#include "app/ui/library/saved_storage_library_error.h"

#include "platform/text/localized_texts.h"

namespace tessarine {

std::string SavedStorageLibraryError::description() const {
    switch (kind_) {
        case Kind::replacementTypeMismatch:
            return "Select another ." + std::string(rawValue(expected_)) + " storage file.";
        case Kind::unsupportedType:
            return "Select a Tessarine .tvc container or .tva archive.";
        case Kind::archiveRequiresMacOS27:
            return std::string(localizedVolumeText("TVA archives require macOS 27 or later."));
        case Kind::fileNotFound:
            return "The selected storage file could not be found.";
    }
    // Reached only by a value outside the enum, as each kind returns above.
    return {};
}

}  // namespace tessarine
