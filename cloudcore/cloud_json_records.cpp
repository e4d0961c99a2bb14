/*
 * Converts locators, credentials and accounts to JSON objects and back. Encoders leave out absent
 * optional fields, and decoders read a missing key and null alike as absent, so a record survives
 * the round trip. Each decoder reads a required member first, which also proves that the input is
 * an object, and throws at the first bad member, so no half-filled record is returned. Unknown
 * members are ignored.
 */
#include "cloudcore/cloud_json_records.h"

#include "base/errors/record_decoding_error.h"

namespace tessarine {
namespace {

// The result refers into json, which must outlive it. The object check comes first because find()
// on another type just gives end(), which would be reported as a missing key.
const nlohmann::json& requiredMember(const nlohmann::json& json, const char* key) {
    if (!json.is_object()) throw RecordDecodingError("not an object");
    const auto found = json.find(key);
    if (found == json.end()) throw RecordDecodingError(std::string("missing ") + key);
    return *found;
}

std::string requiredString(const nlohmann::json& json, const char* key) {
    const nlohmann::json& value = requiredMember(json, key);
    // Only the type is checked; an empty string passes.
    if (!value.is_string()) throw RecordDecodingError(std::string(key) + " is not a string");
    return value.get<std::string>();
}

// Missing and null read as absent; another type is an error.
std::optional<std::string> optionalString(const nlohmann::json& json, const char* key) {
    // On a non-object find() gives end(), which would read as absent here; the decoders rely on an
    // earlier requiredMember call to rule that out.
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) throw RecordDecodingError(std::string(key) + " is not a string");
    return found->get<std::string>();
}

CloudProviderKind requiredProvider(const nlohmann::json& json) {
    // A missing or non-string provider already throws in requiredString; the check below handles a
    // string that names no known provider.
    const std::optional<CloudProviderKind> provider = cloudProviderFromRawValue(requiredString(json, "provider"));
    if (!provider) throw RecordDecodingError("unknown provider");
    return *provider;
}

}  // namespace

nlohmann::json cloudLocatorJSON(const CloudObjectLocator& locator) {
    // The raw provider value must be one that cloudProviderFromRawValue reads back, and size must
    // be stored as an unsigned integer, the only number type decodeCloudLocator accepts.
    nlohmann::json json = {{"provider", cloudProviderRawValue(locator.provider)},
                           {"accountID", locator.accountID},
                           {"fileID", locator.fileID},
                           {"displayName", locator.displayName},
                           {"size", locator.size}};
    // No key is written for an absent revision; optionalString turns the gap back into an empty
    // optional.
    if (locator.revision) json["revision"] = *locator.revision;
    return json;
}

CloudObjectLocator decodeCloudLocator(const nlohmann::json& json) {
    CloudObjectLocator locator;
    locator.provider = requiredProvider(json);
    locator.accountID = requiredString(json, "accountID");
    locator.fileID = requiredString(json, "fileID");
    locator.displayName = requiredString(json, "displayName");
    // nlohmann reads every integer from 0 to 2^64 - 1 as unsigned; anything
    // else (negative, fractional, larger) is another type.
    const nlohmann::json& size = requiredMember(json, "size");
    if (!size.is_number_unsigned()) throw RecordDecodingError("size is not a 64-bit unsigned integer");
    locator.size = size.get<uint64_t>();
    locator.revision = optionalString(json, "revision");
    return locator;
}

nlohmann::json cloudCredentialJSON(const CloudOAuthCredential& credential) {
    nlohmann::json json = {{"accessToken", credential.accessToken}};
    if (credential.refreshToken) json["refreshToken"] = *credential.refreshToken;
    if (credential.expiresAt) json["expiresAt"] = *credential.expiresAt;
    return json;
}

CloudOAuthCredential decodeCloudCredential(const nlohmann::json& json) {
    CloudOAuthCredential credential;
    credential.accessToken = requiredString(json, "accessToken");
    credential.refreshToken = optionalString(json, "refreshToken");
    if (const auto expiry = json.find("expiresAt"); expiry != json.end() && !expiry->is_null()) {
        // Integers and fractions are both accepted, unlike the locator's size: 3600 decodes to
        // 3600.0.
        if (!expiry->is_number()) throw RecordDecodingError("expiresAt is not a number");
        credential.expiresAt = expiry->get<double>();
    }
    return credential;
}

nlohmann::json cloudAccountJSON(const CloudAccountRecord& account) {
    nlohmann::json json = {{"provider", cloudProviderRawValue(account.provider)},
                           {"accountID", account.accountID},
                           {"displayName", account.displayName}};
    if (account.email) json["email"] = *account.email;
    return json;
}

CloudAccountRecord decodeCloudAccount(const nlohmann::json& json) {
    CloudAccountRecord account;
    account.provider = requiredProvider(json);
    account.accountID = requiredString(json, "accountID");
    account.displayName = requiredString(json, "displayName");
    account.email = optionalString(json, "email");
    return account;
}

}  // namespace tessarine
