/*
 * Judges a file-manager selection and turns a refusal into text for the user. A selection passes a
 * count check and then a kind check, which yields either the URL itself or an error value that the
 * text function translates. The functions keep no state between calls and can be used in any
 * order.
 */
#include "app/application/finder_services.h"

#include <QCoreApplication>

#include "base/values/storage_names.h"

namespace tessarine {

QString finderServiceErrorText(FinderServiceError error) {
    const char* text = "";
    switch (error) {
        case FinderServiceError::invalidSelection:
            text = "Select one .tva archive or .tvc container.";
            break;
        case FinderServiceError::invalidCloudIdentity:
            text = "The selected cloud item does not belong to Tessarine Clouds.";
            break;
        case FinderServiceError::selectOneStorage:
            text = "Select one storage.";
            break;
        case FinderServiceError::localStorageRequired:
            text = "Only local storage files can be added to Saved Storages.";
            break;
        case FinderServiceError::alreadySaved:
            text = "This storage is already in Saved Storages.";
            break;
        case FinderServiceError::storageOperationUnavailable:
            text = "The storage file operation could not be started. Finish any operation in progress and try again.";
            break;
    }
    // The English text is the lookup key in this context, so a reworded message loses its
    // translation until the catalogue follows.
    return QCoreApplication::translate("FinderServiceError", text);
}

bool isStorageFileURL(const StorageURL& url) { return url.isFileURL() && hasStorageExtension(url.path()); }

std::variant<StorageURL, FinderServiceError> singleStorageURL(const std::vector<StorageURL>& urls) {
    // The count goes first, so front() below has an element: no URLs or two give selectOneStorage,
    // whatever their kind.
    if (urls.size() != 1) return FinderServiceError::selectOneStorage;
    if (!isStorageFileURL(urls.front())) return FinderServiceError::invalidSelection;
    return urls.front();
}

// The match is exact, so "Trash" with a capital gives none.
std::optional<StorageFileOperationAction> storageFileOperationAction(const std::string& userData) {
    if (userData == "trash") return StorageFileOperationAction::trash;
    if (userData == "delete") return StorageFileOperationAction::deletion;
    if (userData == "rename") return StorageFileOperationAction::rename;
    if (userData == "replace") return StorageFileOperationAction::replace;
    return std::nullopt;
}

}  // namespace tessarine
