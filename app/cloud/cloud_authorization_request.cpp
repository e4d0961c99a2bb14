/*
 * Builds the URL that starts a browser sign-in and reads the authorization code back from the
 * redirect that ends it. The configuration step turns the settings into an endpoint, a redirect
 * URI and the provider's own query items; the URL step then adds the items common to the providers
 * and encodes them. Nothing is remembered between calls, so the caller keeps the state string and
 * the verifier until the redirect arrives. The state passed to the URL step must be passed again
 * as expectedState, or the code is refused.
 */
#include "app/cloud/cloud_authorization_request.h"

#include <QUrl>
#include <QUrlQuery>

#include "base/values/base64.h"
#include "cloudcore/cloud_access_error.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "platform/random/random_source.h"

namespace tessarine {
namespace {

// The ranges are compared by hand because isalnum follows the locale and could let other bytes
// through.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works on bytes, not characters, so UTF-8 text gets one escape per byte: "é" is C3 A9 and becomes
// "%C3%A9".
std::string percentEncoded(const std::string& text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The loop variable must be unsigned: where char is signed, 0xC3 would be negative and c >> 4
    // would index before kDigits.
    for (const unsigned char c : text) {
        if (isUnreserved(c)) {
            out += char(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

}  // namespace

// Each path starts with a slash because it is appended to a base that ends in the port.
// CloudLoopbackRedirect compares its path exactly, so the listener must be given the same one.
std::string cloudRedirectPath(CloudProviderKind provider) {
    switch (provider) {
        case CloudProviderKind::dropbox:
        case CloudProviderKind::googleDrive:
            return "/oauth2redirect";
        case CloudProviderKind::oneDrive:
            return "/auth";
        case CloudProviderKind::box:
            return "/box-auth-callback";
        case CloudProviderKind::yandexDisk:
            return "/yandex-auth-callback";
    }
    return "/oauth2redirect";
}

CloudAuthorizationConfiguration cloudAuthorizationConfiguration(CloudProviderKind provider,
                                                                const CloudServiceSettings& settings,
                                                                const std::string& redirectBase) {
    const CloudServiceEndpoints& endpoints = settings.endpoints;
    const CloudServiceConfiguration& ids = settings.configuration;
    CloudAuthorizationConfiguration configuration;
    configuration.redirectURI = redirectBase + cloudRedirectPath(provider);
    configuration.callbackScheme = "http";
    switch (provider) {
        case CloudProviderKind::dropbox:
            configuration.authorizeEndpoint = endpoints.dropboxWeb + "/oauth2/authorize";
            // "offline" asks Dropbox for a refresh token besides the short-lived access token.
            configuration.queryItems = {{"client_id", ids.dropboxAppKey}, {"token_access_type", "offline"}};
            break;
        case CloudProviderKind::oneDrive:
            configuration.authorizeEndpoint = endpoints.microsoftIdentity + "/common/oauth2/v2.0/authorize";
            configuration.queryItems = {{"client_id", ids.oneDriveClientID}, {"scope", ids.oneDriveScope}};
            break;
        case CloudProviderKind::box:
            configuration.authorizeEndpoint = endpoints.boxAccount + "/api/oauth2/authorize";
            configuration.queryItems = {{"client_id", ids.boxClientID}};
            break;
        case CloudProviderKind::yandexDisk:
            configuration.authorizeEndpoint = endpoints.yandexOAuth + "/authorize";
            configuration.queryItems = {{"client_id", ids.yandexClientID}, {"force_confirm", "true"}};
            break;
        case CloudProviderKind::googleDrive:
            throw CloudAccessError::invalidHTTPResponse();
    }
    return configuration;
}

std::string cloudAuthorizationURL(const CloudAuthorizationConfiguration& configuration,
                                  const std::optional<std::string>& verifier, const std::string& state) {
    const QUrl endpoint(QString::fromStdString(configuration.authorizeEndpoint), QUrl::StrictMode);
    if (!endpoint.isValid() || endpoint.isRelative() || endpoint.host().isEmpty() || endpoint.hasQuery() ||
        endpoint.hasFragment())
        throw CloudAccessError::invalidHTTPResponse();
    std::vector<std::pair<std::string, std::string>> items = configuration.queryItems;
    items.emplace_back("response_type", "code");
    items.emplace_back("redirect_uri", configuration.redirectURI);
    items.emplace_back("state", state);
    if (verifier) {
        items.emplace_back("code_challenge", oauthS256Challenge(*verifier));
        items.emplace_back("code_challenge_method", "S256");
    }
    // Joined as text rather than through QUrlQuery, so the escapes stay exactly as percentEncoded
    // wrote them. With the one item client_id = "a b" the result continues
    // "?client_id=a%20b&response_type=code".
    std::string url = configuration.authorizeEndpoint;
    char separator = '?';
    for (const auto& [name, value] : items) {
        url += separator + percentEncoded(name) + '=' + percentEncoded(value);
        separator = '&';
    }
    return url;
}

// The 43 characters are the shortest verifier RFC 7636 allows; 31 bytes would give only 42.
std::string makeOAuthRandomString() {
    unsigned char bytes[32];
    if (!randomBytes(bytes, sizeof bytes)) throw CloudAccessError::operationFailed("The random source failed.");
    return base64URLEncode(bytes);
}

std::string oauthS256Challenge(const std::string& verifier) { return base64URLEncode(sha256Digest(verifier)); }

std::string cloudAuthorizationCode(const std::optional<std::string>& redirectURL, const std::string& expectedState) {
    if (!redirectURL) throw CloudAccessError::notAuthenticated();
    const QUrl url(QString::fromStdString(*redirectURL), QUrl::StrictMode);
    if (!url.isValid() || !url.hasQuery()) throw CloudAccessError::notAuthenticated();
    // Decoding happens after the split into items, so an escaped '&' or '=' stays inside its
    // value: "code=x%26y" gives "x&y".
    const QList<std::pair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    // The first match wins and later duplicates are ignored: "state=a&state=b" gives "a". A
    // missing name gives nullopt.
    const auto first = [&items](const char* name) -> std::optional<std::string> {
        for (const auto& [key, value] : items) {
            if (key == QLatin1String(name)) return value.toStdString();
        }
        return std::nullopt;
    };
    const std::optional<std::string> state = first("state");
    // The empty check comes before the comparison, so an empty expectedState matches no redirect
    // at all.
    if (!state || state->empty() || *state != expectedState) throw CloudAccessError::notAuthenticated();
    std::optional<std::string> code = first("code");
    // A provider's refusal, such as "error=access_denied" with the right state, carries no code
    // and ends here.
    if (!code || code->empty()) throw CloudAccessError::notAuthenticated();
    return std::move(*code);
}

}  // namespace tessarine
