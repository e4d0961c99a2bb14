/*
 * Converts an identity to its prefixed base64url text and back. The JSON itself is written and
 * read by cloudItemIdentityJSON and parseCloudItemIdentityJSON; only the prefix, alphabet and
 * padding are handled here.
 */
#include <span>
#include <string>

#include "base/values/base64.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"

namespace tessarine::CloudFileProviderIdentityCodec {

std::string encodeItemIdentifier(const CloudFileProviderItemIdentity& identity) {
    const std::string json = cloudItemIdentityJSON(identity);
    return std::string(kItemIdentifierPrefix) +
           base64URLEncode(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

std::optional<CloudFileProviderItemIdentity> decodeItemIdentifier(std::string_view identifier) {
    if (!identifier.starts_with(kItemIdentifierPrefix)) return std::nullopt;
    std::string text(identifier.substr(kItemIdentifierPrefix.size()));
    for (char& c : text) {
        // base64Decode is given the standard alphabet, in which "+" and "/" stand where base64url
        // has "-" and "_".
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // The writer leaves the padding out; a text that has it gets none more.
    if (const size_t rest = text.size() % 4; rest != 0) text.append(4 - rest, '=');
    // Missing padding has been filled in by now: 10 characters leave a rest of 2 and get "==",
    // while 12 get nothing.
    const std::optional<std::vector<uint8_t>> json = base64Decode(text);
    if (!json) return std::nullopt;
    return parseCloudItemIdentityJSON(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
}

}  // namespace tessarine::CloudFileProviderIdentityCodec
