#pragma once

#include <optional>
#include <string>

#include "app/runtime/storage_creation_type.h"
#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

// One entry of the storage library as the library lists it, and the subject
// of every sheet that works on one storage file.
struct SavedStorageItem {
    Uuid id;
    // The file as the listing found it; none when it was found neither
    // through its bookmark nor at its last known path.
    std::optional<StorageURL> url;
    std::string lastKnownPath;
    StorageCreationType storageType = StorageCreationType::container;
    bool hasSavedPassword = false;

    bool isMissing() const noexcept { return !url.has_value(); }
    // The path the sheets show: the URL's, else the last known one.
    std::string displayPath() const { return url ? url->path() : lastKnownPath; }
    std::string displayFileName() const;
    friend bool operator==(const SavedStorageItem&, const SavedStorageItem&) = default;
};

}  // namespace tessarine
