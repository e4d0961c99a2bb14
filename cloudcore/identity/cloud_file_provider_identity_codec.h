#pragma once

// The two texts through which the cloud file-manager domain names its items
// to the application: the item identifier ("tvm-item-v2." and the identity's
// JSON in base64url) and the context-action URL
// ("tessarinemount://cloud-context-action?action=...&item=...&provider=...").
// Pure functions; every refusal is an empty result.

#include <optional>
#include <string>
#include <string_view>

#include "cloudcore/cloud_types.h"
#include "cloudcore/identity/cloud_item_identity.h"

namespace tessarine::CloudFileProviderIdentityCodec {

inline constexpr std::string_view kItemIdentifierPrefix = "tvm-item-v2.";
inline constexpr std::string_view kContextActionScheme = "tessarinemount";
inline constexpr std::string_view kContextActionHost = "cloud-context-action";

enum class ContextAction {
    connectProvider,
    forgetPassword,
    disconnectProvider,
    disconnectAllProviders,
    logOutProvider
};

struct ContextActionRequest {
    ContextAction action = ContextAction::connectProvider;
    // The URL's item value, percent-decoding removed and nothing else changed.
    std::optional<std::string> itemIdentifier;
    std::optional<CloudFileProviderItemIdentity> identity;
    std::optional<CloudProviderKind> provider;
    friend bool operator==(const ContextActionRequest&, const ContextActionRequest&) = default;
};

// The prefix, then the identity's JSON in base64url without "=" padding.
std::string encodeItemIdentifier(const CloudFileProviderItemIdentity& identity);

// None unless the text is the prefix (exactly) followed by base64url, with or
// without its "=" padding, of an identity's JSON. No white space is allowed.
std::optional<CloudFileProviderItemIdentity> decodeItemIdentifier(std::string_view identifier);

// None unless the URL has the scheme (any case), exactly the host, and a
// query whose first "action", "item" and "provider" items form one of the
// allowed combinations of its action; path and fragment are ignored.
std::optional<ContextActionRequest> decodeContextAction(std::string_view url);

}  // namespace tessarine::CloudFileProviderIdentityCodec
