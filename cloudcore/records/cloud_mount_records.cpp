/*
 * Turns cloud mount, volume and failure records into JSON and back, and keeps them as keychain
 * items keyed by the record's own ID. Decoding is strict: small helpers fetch each field and throw
 * RecordDecodingError on a mismatch. The loaders share readRecord, which adds the checks on
 * version and ID that the decoders leave out. The store functions take the key from the record,
 * which is what lets the ID check succeed later. The sweep at the end removes mount descriptors
 * that are no longer wanted.
 */
#include "cloudcore/records/cloud_mount_records.h"

#include <array>
#include <limits>

#include "base/errors/record_decoding_error.h"
#include "cloudcore/cloud_json_records.h"
#include "platform/keychain/keychain_backend.h"
#include "platform/keychain/keychain_json.h"

namespace tessarine {
namespace {

// The position is the enumerator's value, so the order must match CloudMountFailureCode: provider
// is 7 and reads "provider". A new code needs its name at the same place in this table.
constexpr std::array<std::string_view, 9> kFailureCodeNames = {
    "invalidPassword", "cloudReadTimedOut", "notAuthenticated", "remoteObjectChanged", "invalidRange",
    "notAContainer",   "cancelled",         "provider",         "fileSystem"};

// The answer refers into `json` and lasts as long as that does. A key holding null counts as found
// and is refused by the type checks of the callers.
const nlohmann::json& member(const nlohmann::json& json, const char* key) {
    if (!json.is_object()) throw RecordDecodingError("not an object");
    const auto found = json.find(key);
    if (found == json.end()) throw RecordDecodingError(std::string("missing ") + key);
    return *found;
}

std::string text(const nlohmann::json& json, const char* key) {
    const nlohmann::json& value = member(json, key);
    // Checked before the conversion, so that a wrong type surfaces as RecordDecodingError and not
    // as nlohmann's own exception.
    if (!value.is_string()) throw RecordDecodingError(std::string(key) + " is not a string");
    return value.get<std::string>();
}

// nlohmann reads a non-negative integer as unsigned; a negative or fractional
// number is another type.
int64_t version(const nlohmann::json& json) {
    const nlohmann::json& value = member(json, "version");
    // The upper bound keeps the cast below from turning negative: 9223372036854775807 passes,
    // 9223372036854775808 is refused. An int64_t put straight into a json counts as signed, so
    // what the JSON functions here build decodes only after being written out and parsed again.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        throw RecordDecodingError("version is not a non-negative integer");
    return int64_t(value.get<uint64_t>());
}

Uuid identifier(const nlohmann::json& json, const char* key) {
    const std::optional<Uuid> id = Uuid::parse(text(json, key));
    if (!id) throw RecordDecodingError(std::string(key) + " is not a UUID");
    return *id;
}

CloudDate date(const nlohmann::json& json, const char* key) {
    const nlohmann::json& value = member(json, key);
    // Whole numbers are accepted as well as fractions, so 0 reads as 0.0.
    if (!value.is_number()) throw RecordDecodingError(std::string(key) + " is not a number");
    return value.get<double>();
}

// The record read under `id`, when it decodes and names that ID at version 1.
template <class Record, class Decode, class IdOf>
std::optional<Record> readRecord(std::string_view service, const Uuid& id, Decode decode, IdOf idOf) {
    std::optional<Record> record = readKeychainRecord<Record>(service, id.text(), decode);
    // The decoders take any non-negative version, so a well-formed version 2 record is turned away
    // here. The ID test refuses a record stored under another record's key. idOf is passed in
    // because the ID field is mountID in some records and volumeID in another.
    if (!record || record->version != 1 || !(idOf(*record) == id)) return std::nullopt;
    return record;
}

}  // namespace

std::string_view cloudMountFailureCodeRawValue(CloudMountFailureCode code) noexcept {
    // There is no bounds check, so the code must be one of the declared enumerators.
    return kFailureCodeNames[size_t(code)];
}

std::optional<CloudMountFailureCode> cloudMountFailureCodeFromRawValue(std::string_view raw) noexcept {
    // The match is exact and case-sensitive, and the index found is the enumerator's value.
    for (size_t i = 0; i < kFailureCodeNames.size(); ++i)
        if (kFailureCodeNames[i] == raw) return CloudMountFailureCode(i);
    return std::nullopt;
}

nlohmann::json cloudMountDescriptorJSON(const CloudMountDescriptor& descriptor) {
    // A braced list of pairs that each start with a string becomes a JSON object; a first element
    // of another type would turn the whole into an array.
    return {{"version", descriptor.version},
            {"mountID", descriptor.mountID.text()},
            {"locator", cloudLocatorJSON(descriptor.locator)},
            {"createdAt", descriptor.createdAt}};
}

CloudMountDescriptor decodeCloudMountDescriptor(const nlohmann::json& json) {
    // A throw from a later field discards the partly filled descriptor, so callers get a complete
    // one or none.
    CloudMountDescriptor descriptor;
    descriptor.version = version(json);
    descriptor.mountID = identifier(json, "mountID");
    descriptor.locator = decodeCloudLocator(member(json, "locator"));
    descriptor.createdAt = date(json, "createdAt");
    return descriptor;
}

nlohmann::json cloudNamespaceDescriptorJSON(const CloudNamespaceDescriptor& descriptor) {
    return {{"version", descriptor.version},
            {"volumeID", descriptor.volumeID.text()},
            {"provider", cloudProviderRawValue(descriptor.provider)},
            {"accountID", descriptor.accountID},
            {"displayName", descriptor.displayName}};
}

CloudNamespaceDescriptor decodeCloudNamespaceDescriptor(const nlohmann::json& json) {
    CloudNamespaceDescriptor descriptor;
    descriptor.version = version(json);
    descriptor.volumeID = identifier(json, "volumeID");
    const std::optional<CloudProviderKind> provider = cloudProviderFromRawValue(text(json, "provider"));
    // Thrown so that an unknown name is not taken for the struct's default provider.
    if (!provider) throw RecordDecodingError("unknown provider");
    descriptor.provider = *provider;
    descriptor.accountID = text(json, "accountID");
    descriptor.displayName = text(json, "displayName");
    return descriptor;
}

nlohmann::json cloudMountFailureRecordJSON(const CloudMountFailureRecord& record) {
    return {{"version", record.version},
            {"mountID", record.mountID.text()},
            {"code", cloudMountFailureCodeRawValue(record.code)},
            {"message", record.message},
            {"createdAt", record.createdAt}};
}

CloudMountFailureRecord decodeCloudMountFailureRecord(const nlohmann::json& json) {
    CloudMountFailureRecord record;
    record.version = version(json);
    record.mountID = identifier(json, "mountID");
    const std::optional<CloudMountFailureCode> code = cloudMountFailureCodeFromRawValue(text(json, "code"));
    // An unknown code refuses the whole record, message included, instead of reporting it under
    // the default code.
    if (!code) throw RecordDecodingError("unknown failure code");
    record.code = *code;
    record.message = text(json, "message");
    record.createdAt = date(json, "createdAt");
    return record;
}

std::optional<CloudMountDescriptor> loadCloudMountDescriptor(const Uuid& mountID) {
    return readRecord<CloudMountDescriptor>(kCloudMountService, mountID, decodeCloudMountDescriptor,
                                            [](const CloudMountDescriptor& record) { return record.mountID; });
}

std::optional<CloudNamespaceDescriptor> loadCloudNamespaceDescriptor(const Uuid& volumeID) {
    return readRecord<CloudNamespaceDescriptor>(kCloudVolumeService, volumeID, decodeCloudNamespaceDescriptor,
                                                [](const CloudNamespaceDescriptor& record) { return record.volumeID; });
}

std::optional<CloudMountFailureRecord> loadCloudMountFailureRecord(const Uuid& mountID) {
    return readRecord<CloudMountFailureRecord>(kCloudMountFailureService, mountID, decodeCloudMountFailureRecord,
                                               [](const CloudMountFailureRecord& record) { return record.mountID; });
}

void storeCloudMountDescriptor(const CloudMountDescriptor& descriptor) {
    // The version is written as it stands, so a descriptor with a version other than 1 would be
    // stored but not answered by loadCloudMountDescriptor.
    writeKeychainJSON(kCloudMountService, descriptor.mountID.text(), cloudMountDescriptorJSON(descriptor));
}

void storeCloudMountFailureRecord(const CloudMountFailureRecord& record) {
    // The key is the mount's ID, as for its descriptor; the separate service name keeps the two
    // items apart.
    writeKeychainJSON(kCloudMountFailureService, record.mountID.text(), cloudMountFailureRecordJSON(record));
}

void storeCloudNamespaceDescriptor(const CloudNamespaceDescriptor& descriptor) {
    writeKeychainJSON(kCloudVolumeService, descriptor.volumeID.text(), cloudNamespaceDescriptorJSON(descriptor));
}

void removeCloudMountDescriptors(const std::set<Uuid, UuidLess>& keeping) {
    KeychainBackend& backend = KeychainBackend::shared();
    std::vector<std::string> accounts;
    try {
        // The accounts are copied out in one call and removed in later ones, so an account first
        // added after this listing is not touched by this sweep.
        accounts = backend.perform([](KeychainItems& items) { return items.accounts(kCloudMountService); });
    } catch (...) {
        return;  // a failed listing is an empty one
    }
    for (const std::string& account : accounts) {
        const std::optional<Uuid> mountID = Uuid::parse(account);
        // If `keeping` holds A and the accounts are A, B and "junk", then B and "junk" go: a
        // failed parse does not reach the lookup and falls through to removal. An empty set
        // removes all that were listed.
        if (mountID && keeping.contains(*mountID)) continue;
        // Caught inside the loop, so one failed removal does not stop the others.
        try {
            backend.perform([&](KeychainItems& items) { items.remove(kCloudMountService, account); });
        } catch (...) {
            // Left for the next sweep.
        }
    }
}

}  // namespace tessarine
