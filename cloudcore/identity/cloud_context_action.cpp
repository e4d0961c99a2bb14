/*
 * Turns a context-action URL into a typed request, or into nothing when any part is refused.
 * decodeContextAction checks scheme and host, collects the first action, item and provider values
 * into QueryFacts, and leaves the decision to combination, which holds the rules of each action.
 * Actions on a provider root share ofProviderRoot. Parsing the facts and judging them are separate
 * steps, so a rule can change without touching the parsing.
 */
#include <algorithm>
#include <array>
#include <vector>

#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "cloudcore/identity/cloud_storage_locator.h"
#include "platform/url/url_components.h"

namespace tessarine::CloudFileProviderIdentityCodec {
namespace {

// A new action needs an entry here, a larger array size and its own case in combination; without
// the entry its name is refused before any rule is looked at.
constexpr std::array<std::pair<ContextAction, std::string_view>, 5> kActionNames = {{
    {ContextAction::connectProvider, "connectProvider"},
    {ContextAction::forgetPassword, "forgetPassword"},
    {ContextAction::disconnectProvider, "disconnectProvider"},
    {ContextAction::disconnectAllProviders, "disconnectAllProviders"},
    {ContextAction::logOutProvider, "logOutProvider"},
}};

// Each action's raw value is its name (case-sensitive).
std::optional<ContextAction> contextActionFromRawValue(std::string_view raw) {
    for (const auto& [value, name] : kActionNames)
        if (name == raw) return value;
    return std::nullopt;
}

bool equalsIgnoringASCIICase(std::string_view text, std::string_view lowerCase) {
    // Only the first text is folded, so the second must already be in lower case, as
    // kContextActionScheme is. Texts of different lengths are unequal.
    return std::ranges::equal(text, lowerCase,
                              [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
}

// The value of the first item of that name; none when there is no such item
// or it was written without "=". Later items of the name never count.
std::optional<std::string> firstValue(const std::vector<URLQueryItem>& items, std::string_view name) {
    const auto found = std::ranges::find_if(items, [&](const URLQueryItem& item) { return item.name == name; });
    if (found == items.end()) return std::nullopt;
    return found->value;
}

// What the query names, before the action's rules are applied.
struct QueryFacts {
    // item and identity are separate because an item may be present and still not decode; the
    // rules below treat that differently from an absent item.
    ContextAction action;
    std::optional<std::string> item;
    std::optional<CloudFileProviderItemIdentity> identity;
    std::optional<CloudProviderKind> provider;
};

// A disconnect or log-out of an item must name a provider root, and any
// provider the URL names must be that root's.
std::optional<ContextActionRequest> ofProviderRoot(const QueryFacts& facts) {
    // The caller must have checked that identity holds a value, since it is dereferenced here
    // without a test.
    const CloudFileProviderItemIdentity& identity = *facts.identity;
    if (identity.kind != CloudFileProviderItemIdentity::Kind::providerRoot) return std::nullopt;
    if (facts.provider && *facts.provider != identity.provider) return std::nullopt;
    // The provider comes from the identity, so the request carries one even when the URL named
    // none.
    return ContextActionRequest{facts.action, facts.item, identity, identity.provider};
}

std::optional<ContextActionRequest> combination(const QueryFacts& facts) {
    switch (facts.action) {
        case ContextAction::connectProvider:
            // Connecting starts from a provider alone, so an item is refused even if it names the
            // same provider.
            if (facts.item || !facts.provider) return std::nullopt;
            return ContextActionRequest{facts.action, std::nullopt, std::nullopt, facts.provider};
        case ContextAction::forgetPassword:
            // The item must lead to a storage, that is, a remote file that storageLocator accepts.
            // The provider may not be written beside it, because it is read from the identity.
            if (facts.provider || !facts.identity || !storageLocator(*facts.identity)) return std::nullopt;
            return ContextActionRequest{facts.action, facts.item, facts.identity, facts.identity->provider};
        case ContextAction::disconnectProvider:
            // There are two accepted forms: an item that is a provider root, or a provider with no
            // item. An item that did not decode has no identity but still sets facts.item, so the
            // next line refuses it instead of falling back to the provider.
            if (facts.identity) return ofProviderRoot(facts);
            if (facts.item || !facts.provider) return std::nullopt;
            return ContextActionRequest{facts.action, std::nullopt, std::nullopt, facts.provider};
        case ContextAction::disconnectAllProviders:
            if (facts.item || facts.provider) return std::nullopt;
            return ContextActionRequest{facts.action, std::nullopt, std::nullopt, std::nullopt};
        case ContextAction::logOutProvider:
            // Unlike disconnectProvider, this has no form with a provider alone: the account to
            // log out of has to come from an item.
            if (!facts.identity) return std::nullopt;
            return ofProviderRoot(facts);
    }
    // Every case above returns, so this is reached only by a value that is none of the
    // enumerators.
    return std::nullopt;
}

}  // namespace

std::optional<ContextActionRequest> decodeContextAction(std::string_view text) {
    const std::optional<URLComponents> url = URLComponents::parse(text);
    if (!url || !equalsIgnoringASCIICase(url->scheme, kContextActionScheme)) return std::nullopt;
    if (url->host != kContextActionHost) return std::nullopt;
    const std::optional<std::vector<URLQueryItem>> items = url->queryItems();
    if (!items || items->empty()) return std::nullopt;

    const std::optional<std::string> actionName = firstValue(*items, "action");
    const std::optional<ContextAction> action = actionName ? contextActionFromRawValue(*actionName) : std::nullopt;
    if (!action) return std::nullopt;
    QueryFacts facts{*action, firstValue(*items, "item"), std::nullopt, std::nullopt};
    // The item text stays in facts whether or not it decodes, which lets combination tell a bad
    // item from a missing one.
    if (facts.item) facts.identity = decodeItemIdentifier(*facts.item);
    if (const std::optional<std::string> provider = firstValue(*items, "provider"))
        facts.provider = cloudProviderFromRawValue(*provider);
    return combination(facts);
}

}  // namespace tessarine::CloudFileProviderIdentityCodec
