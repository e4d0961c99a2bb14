/*
 * Takes the shown name from the found URL, else from the last known path.
 */
#include "app/ui/library/saved_storage_item.h"

namespace tessarine {

std::string SavedStorageItem::displayFileName() const {
    if (url) return url->lastPathComponent();
    return StorageURL::fileURL(lastKnownPath).lastPathComponent();
}

}  // namespace tessarine
