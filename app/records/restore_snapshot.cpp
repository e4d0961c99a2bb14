/*
 * Converts the list of storages to remount to and from JSON and keeps it as one keychain item.
 * replace writes the whole list through the to_json functions; load reads it back through the
 * from_json functions, which check types and names, and then drops records whose fields contradict
 * each other. The two checks differ in effect: a malformed element voids the whole list, a
 * contradictory one only itself.
 */
#include "app/records/restore_snapshot.h"

#include <stdexcept>

#include "app/records/record_items.h"
#include "platform/keychain/keychain_json.h"

namespace tessarine {
namespace {

// These spellings are part of the stored format. from_json refuses any other provider, and one
// refused locator makes load answer with an empty list.
constexpr const char* kProviders[] = {"googleDrive", "dropbox", "oneDrive", "box", "yandexDisk"};

// The key's value, or none when it is missing or null.
const nlohmann::json* optionalField(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return nullptr;
    return &*found;
}

// A missing key throws nlohmann's out_of_range from at(); null or another type throws
// invalid_argument naming the key.
std::string stringField(const nlohmann::json& json, const char* key) {
    const auto& value = json.at(key);
    if (!value.is_string()) throw std::invalid_argument(key);
    return value.get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& json, const char* key) {
    const auto* value = optionalField(json, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw std::invalid_argument(key);
    return value->get<std::string>();
}

// Exactly one source must be present and must fit the kind: a local record needs a non-empty path
// and no locator, a cloud record a locator and no path.
bool keptForRestore(const MountedStorageRestoreRecord& record) {
    if (record.version != 1) return false;
    if (record.kind == MountedStorageRestoreRecord::Kind::local)
        return record.localPath && !record.localPath->empty() && !record.cloudLocator;
    return !record.localPath && record.cloudLocator;
}

}  // namespace

void to_json(nlohmann::json& json, const RestoreCloudLocator& locator) {
    json = {{"provider", locator.provider},
            {"accountID", locator.accountID},
            {"fileID", locator.fileID},
            {"displayName", locator.displayName},
            {"size", locator.size}};
    // Left out rather than written as null; the reader takes both as none.
    if (locator.revision) json["revision"] = *locator.revision;
}

void from_json(const nlohmann::json& json, RestoreCloudLocator& locator) {
    if (!json.is_object()) throw std::invalid_argument("locator");
    RestoreCloudLocator decoded;
    decoded.provider = stringField(json, "provider");
    bool known = false;
    for (const char* provider : kProviders) known = known || decoded.provider == provider;
    if (!known) throw std::invalid_argument("provider");
    decoded.accountID = stringField(json, "accountID");
    decoded.fileID = stringField(json, "fileID");
    decoded.displayName = stringField(json, "displayName");
    const auto& size = json.at("size");
    // Parsed non-negative numbers are unsigned, but a value built in the program from an int is
    // signed, so both forms are accepted. 4096 passes either way; -1 and 1.5 are refused.
    if (!size.is_number_unsigned() && !(size.is_number_integer() && size.get<int64_t>() >= 0))
        throw std::invalid_argument("size");
    decoded.size = size.get<uint64_t>();
    decoded.revision = optionalString(json, "revision");
    // Assigned only after every field has passed, so a throw leaves the caller's locator
    // unchanged.
    locator = std::move(decoded);
}

void to_json(nlohmann::json& json, const MountedStorageRestoreRecord& record) {
    json = {{"version", record.version},
            {"kind", record.kind == MountedStorageRestoreRecord::Kind::local ? "local" : "cloud"},
            {"passwordIdentifier", record.passwordIdentifier.text()},
            {"readOnly", record.readOnly}};
    if (record.localPath) json["localPath"] = *record.localPath;
    if (record.cloudLocator) json["cloudLocator"] = *record.cloudLocator;
    if (record.cloudItemIdentifier) json["cloudItemIdentifier"] = *record.cloudItemIdentifier;
}

void from_json(const nlohmann::json& json, MountedStorageRestoreRecord& record) {
    if (!json.is_object()) throw std::invalid_argument("record");
    MountedStorageRestoreRecord decoded;
    const auto& version = json.at("version");
    // Only the type is checked here. A record of version 2 decodes and is dropped later by
    // keptForRestore, without taking the others with it.
    if (!version.is_number_integer()) throw std::invalid_argument("version");
    decoded.version = version.get<int64_t>();
    const std::string kind = stringField(json, "kind");
    if (kind == "local")
        decoded.kind = MountedStorageRestoreRecord::Kind::local;
    else if (kind == "cloud")
        decoded.kind = MountedStorageRestoreRecord::Kind::cloud;
    else
        throw std::invalid_argument("kind");
    const auto identifier = Uuid::parse(stringField(json, "passwordIdentifier"));
    if (!identifier) throw std::invalid_argument("passwordIdentifier");
    decoded.passwordIdentifier = *identifier;
    const auto& readOnly = json.at("readOnly");
    if (!readOnly.is_boolean()) throw std::invalid_argument("readOnly");
    decoded.readOnly = readOnly.get<bool>();
    decoded.localPath = optionalString(json, "localPath");
    if (const auto* locator = optionalField(json, "cloudLocator"))
        decoded.cloudLocator = locator->get<RestoreCloudLocator>();
    decoded.cloudItemIdentifier = optionalString(json, "cloudItemIdentifier");
    record = std::move(decoded);
}

std::vector<MountedStorageRestoreRecord> RestoreSnapshotStore::load() {
    const auto value = readKeychainJSONValue(service, account);
    if (!value || !value->is_array()) return {};
    std::vector<MountedStorageRestoreRecord> records;
    // All or nothing: of three elements, one with an unknown kind yields an empty list, while one
    // with version 2 leaves the other two.
    try {
        for (const auto& element : *value) records.push_back(element.get<MountedStorageRestoreRecord>());
    } catch (...) {
        return {};
    }
    std::vector<MountedStorageRestoreRecord> kept;
    for (auto& record : records)
        if (keptForRestore(record)) kept.push_back(std::move(record));
    return kept;
}

void RestoreSnapshotStore::replace(const std::vector<MountedStorageRestoreRecord>& records) {
    if (records.empty()) {
        records::removeItems(service, std::nullopt);
        return;
    }
    // The parentheses matter: with braces, nlohmann would wrap the list in a second array, and
    // load would reject its only element.
    writeKeychainJSON(service, account, nlohmann::json(records));
}

}  // namespace tessarine
