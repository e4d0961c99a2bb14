/*
 * Supplies the texts shown for a saved storage: its file name, from the URL or else the last known
 * path, and the translated reason why a file is refused.
 */
#include "app/runtime/saved_storage_item.h"

#include <QCoreApplication>

namespace tessarine {

std::string SavedStorageItem::displayFileName() const {
    if (url) return url->lastPathComponent();
    return StorageURL::fileURL(lastKnownPath).lastPathComponent();
}

std::string SavedStorageLibraryError::description() const {
    // The English sentence is also the translation key: changing it here detaches it from its
    // existing translations, and Qt then returns the English text.
    const char* key = kind_ == Kind::unsupportedType ? "Select a Tessarine .tvc container or .tva archive."
                                                     : "The selected storage file could not be found.";
    return QCoreApplication::translate("SavedStorageLibraryError", key).toStdString();
}

}  // namespace tessarine
