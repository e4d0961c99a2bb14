/*
 * Writes an item identity as one JSON object and reads it back under strict type checks. Both
 * directions use the same member names and raw values, so a change to one must be made in the
 * other or existing identifiers stop decoding. The reader reports bad input inside by
 * RecordDecodingError, which parseCloudItemIdentityJSON turns into an empty result at its edge.
 */
#include "cloudcore/identity/cloud_item_identity.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/errors/record_decoding_error.h"
#include "base/values/strict_json.h"

namespace tessarine {
namespace {

// "providerRoot" or "remoteItem" (case-sensitive).
std::string_view cloudItemKindRawValue(CloudFileProviderItemIdentity::Kind kind) {
    // Any kind other than providerRoot is written as "remoteItem", so a third kind would need its
    // own name here and in cloudItemKindFromRawValue.
    return kind == CloudFileProviderItemIdentity::Kind::providerRoot ? "providerRoot" : "remoteItem";
}

std::optional<CloudFileProviderItemIdentity::Kind> cloudItemKindFromRawValue(std::string_view raw) {
    if (raw == "providerRoot") return CloudFileProviderItemIdentity::Kind::providerRoot;
    if (raw == "remoteItem") return CloudFileProviderItemIdentity::Kind::remoteItem;
    return std::nullopt;
}

template <class T>
void setIfPresent(nlohmann::ordered_json& json, const char* key, const std::optional<T>& value) {
    // An absent value adds no member at all, rather than a null.
    if (value) json[key] = *value;
}

template <class FromRawValue>
auto requiredRawValue(const nlohmann::json& json, const char* key, FromRawValue fromRawValue) {
    // The JSON type is checked first by stringField, then the text by fromRawValue, so a number
    // and an unknown name are both refused.
    const auto value = fromRawValue(strictjson::stringField(json, key));
    // The dereference below needs a value, so fail has to leave by exception and must not return.
    if (!value) strictjson::fail(key, "is not one of its raw values");
    return *value;
}

std::optional<CloudDate> optionalDate(const nlohmann::json& json, const char* key) {
    const nlohmann::json* value = strictjson::find(json, key);
    // No member to read means no date, which is not an error; only a value of the wrong type is.
    if (!value) return std::nullopt;
    if (!value->is_number()) strictjson::fail(key, "is not a number");
    // Whole numbers pass the check too and are converted, so 1700000000 is read as 1700000000.0.
    return value->get<double>();
}

}  // namespace

std::string cloudItemIdentityJSON(const CloudFileProviderItemIdentity& identity) {
    // ordered_json keeps the members in the order they are added, so equal identities give the
    // same text, and with it the same item identifier.
    nlohmann::ordered_json json = {{"kind", cloudItemKindRawValue(identity.kind)},
                                   {"provider", cloudProviderRawValue(identity.provider)},
                                   {"accountID", identity.accountID},
                                   {"fileID", identity.fileID},
                                   {"folderID", identity.folderID},
                                   {"parentIdentifier", identity.parentIdentifier},
                                   {"name", identity.name},
                                   {"isFolder", identity.isFolder}};
    setIfPresent(json, "size", identity.size);
    setIfPresent(json, "revision", identity.revision);
    setIfPresent(json, "metadataRevision", identity.metadataRevision);
    setIfPresent(json, "checksum", identity.checksum);
    // JSON has no form for an infinite or undefined number.
    if (identity.modifiedAt && std::isfinite(*identity.modifiedAt)) json["modifiedAt"] = *identity.modifiedAt;
    // The -1 writes everything on one line without spaces, and false keeps non-ASCII characters as
    // UTF-8. The replace handler matters for names that are not valid UTF-8: the default handler
    // would throw on them.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<CloudFileProviderItemIdentity> parseCloudItemIdentityJSON(std::string_view text) {
    try {
        const auto json = strictjson::parseObject<nlohmann::json>(text);
        // The identity is filled field by field but returned only after the last one has passed,
        // so a caller never sees a partly read one.
        CloudFileProviderItemIdentity identity;
        identity.kind = requiredRawValue(json, "kind", cloudItemKindFromRawValue);
        identity.provider = requiredRawValue(json, "provider", cloudProviderFromRawValue);
        identity.accountID = strictjson::stringField(json, "accountID");
        identity.fileID = strictjson::stringField(json, "fileID");
        identity.folderID = strictjson::stringField(json, "folderID");
        identity.parentIdentifier = strictjson::stringField(json, "parentIdentifier");
        identity.name = strictjson::stringField(json, "name");
        identity.isFolder = strictjson::flagField(json, "isFolder");
        identity.size = strictjson::optionalIntegerField<uint64_t>(json, "size");
        identity.revision = strictjson::optionalStringField(json, "revision");
        identity.metadataRevision = strictjson::optionalStringField(json, "metadataRevision");
        identity.checksum = strictjson::optionalStringField(json, "checksum");
        identity.modifiedAt = optionalDate(json, "modifiedAt");
        return identity;
    } catch (const RecordDecodingError&) {
        // Only decoding errors become an empty result; other exceptions, such as a failed
        // allocation, go on to the caller.
        return std::nullopt;
    }
}

}  // namespace tessarine
