/*
 * Converts the library's list between its JSON text and slots. An element that decodes becomes a
 * record; one that does not is kept as raw JSON in its slot. Encoding writes both back in their
 * old order, so a load and a save do not lose unreadable elements.
 */
#include "app/ui/library/saved_storage_records.h"

#include "base/values/base64.h"

namespace tessarine {
namespace {

// Returns the field only if it has the wanted type, text or integer, and null otherwise. The
// pointer refers into `object`, which must outlive it. A version written as 1.0 is no integer and
// is refused.
const nlohmann::json* recordField(const nlohmann::json& object, const char* key, bool isString) {
    const auto found = object.find(key);
    if (found == object.end()) return nullptr;
    if (isString ? !found->is_string() : !found->is_number_integer()) return nullptr;
    return &*found;
}

}  // namespace

// All six fields must be present and valid, or there is no record. The version's value is not
// judged here; loadedSlots does that.
std::optional<SavedStorageRecord> decodeSavedStorageRecord(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    const nlohmann::json* version = recordField(element, "version", false);
    const nlohmann::json* id = recordField(element, "id", true);
    const nlohmann::json* bookmark = recordField(element, "bookmarkData", true);
    const nlohmann::json* path = recordField(element, "lastKnownPath", true);
    const nlohmann::json* type = recordField(element, "storageType", true);
    const nlohmann::json* identifier = recordField(element, "passwordIdentifier", true);
    if (!version || !id || !bookmark || !path || !type || !identifier) return std::nullopt;
    // An unsigned number above INT64_MAX, such as 9223372036854775808, would not fit the int64_t
    // read below.
    if (version->is_number_unsigned() && version->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    std::optional<Uuid> parsedID = Uuid::parse(id->get_ref<const std::string&>());
    std::optional<std::vector<uint8_t>> bytes = base64Decode(bookmark->get_ref<const std::string&>());
    std::optional<StorageCreationType> kind = storageCreationTypeFromRawValue(type->get_ref<const std::string&>());
    std::optional<Uuid> parsedIdentifier = Uuid::parse(identifier->get_ref<const std::string&>());
    if (!parsedID || !bytes || !kind || !parsedIdentifier) return std::nullopt;
    return SavedStorageRecord{version->get<int64_t>(),  *parsedID, std::move(*bytes),
                              path->get<std::string>(), *kind,     *parsedIdentifier};
}

std::optional<std::vector<SavedStorageSlot>> decodeSavedStorageSlots(std::string_view bytes) {
    const nlohmann::json list = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    // Malformed text gives a discarded value, which is no array either, so both cases return none.
    // The text [] gives an empty list instead.
    if (!list.is_array()) return std::nullopt;
    std::vector<SavedStorageSlot> entries;
    entries.reserve(list.size());
    for (const nlohmann::json& element : list) {
        SavedStorageSlot slot{decodeSavedStorageRecord(element), {}};
        if (!slot.record) slot.kept = element;
        entries.push_back(std::move(slot));
    }
    return entries;
}

nlohmann::json encodeSavedStorageRecord(const SavedStorageRecord& record) {
    // An object's keys are kept sorted, as the stored form wants them.
    return nlohmann::json{{"bookmarkData", base64Encode(record.bookmarkData)},
                          {"id", record.id.text()},
                          {"lastKnownPath", record.lastKnownPath},
                          {"passwordIdentifier", record.passwordIdentifier.text()},
                          {"storageType", std::string(rawValue(record.storageType))},
                          {"version", record.version}};
}

// A list of a record, the number 5 and another record comes back as three elements with the 5
// still in the middle.
std::string encodeSavedStorageSlots(const std::vector<SavedStorageSlot>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const SavedStorageSlot& slot : entries)
        list.push_back(slot.record ? encodeSavedStorageRecord(*slot.record) : slot.kept);
    return list.dump();
}

}  // namespace tessarine
