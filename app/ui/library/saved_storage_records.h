#pragma once

// The stored form of the storage library: a JSON array with one object per
// entry, keys sorted, no spaces, "/" unescaped. An element that does not
// decode as an entry (a newer version's storage type, a damaged identifier)
// is kept verbatim in its place, so that writing the list back loses nothing.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/storage_creation_type.h"
#include "base/values/uuid.h"

namespace tessarine {

// One entry of the library as stored.
struct SavedStorageRecord {
    int64_t version = 1;
    Uuid id;
    std::vector<uint8_t> bookmarkData;
    std::string lastKnownPath;
    StorageCreationType storageType = StorageCreationType::container;
    Uuid passwordIdentifier;
    friend bool operator==(const SavedStorageRecord&, const SavedStorageRecord&) = default;
};

// One element of the stored array: an entry, or an element this version
// cannot read, kept as it was.
struct SavedStorageSlot {
    std::optional<SavedStorageRecord> record;
    nlohmann::json kept;
};

// The stored list as read: its elements in order, or none when the bytes are
// not a JSON array at all.
std::optional<std::vector<SavedStorageSlot>> decodeSavedStorageSlots(std::string_view bytes);
// The element as an entry; none unless it holds all six keys with values of
// their types (unknown keys are ignored).
std::optional<SavedStorageRecord> decodeSavedStorageRecord(const nlohmann::json& element);
nlohmann::json encodeSavedStorageRecord(const SavedStorageRecord& record);
// Throws nlohmann::json::exception for a path that is not UTF-8.
std::string encodeSavedStorageSlots(const std::vector<SavedStorageSlot>& entries);

}  // namespace tessarine
