/*
 * Trades authorization codes and refresh tokens for credentials, and finds out whose account an
 * access token opens. Both grant methods build a form and share tokenRequest, which posts it to
 * the address from tokenEndpoint and checks the answer; exchange and refresh are the same calls
 * with the granted scope dropped. account() sends an authorized request to accountURL and lets
 * accountFields reduce the provider's JSON to common fields. Dropbox is not served here: each of
 * these paths throws for it before sending anything.
 */
#include "cloudcore/cloud_oauth_service.h"

#include <charconv>
#include <cmath>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_authorized_requester.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"

namespace tessarine {
namespace {

// The object under the key; an empty one when it is missing or another type.
const nlohmann::json& objectOrEmpty(const nlohmann::json& json, std::string_view key) {
    // Static because the function returns a reference, which must stay valid after the call. An
    // empty object lets lookups be nested: with no "owner", the "user" inside it is simply empty
    // too.
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json* value = cloudJSONObjectMember(json, key);
    return value ? *value : kEmpty;
}

// A JSON number, or a string that is wholly a decimal floating-point number.
std::optional<double> lifetimeSeconds(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    double seconds = 0;
    // from_chars ignores the locale. "3600" gives 3600; "3600s" stops before the "s" and fails the
    // end test. It also parses "inf" and "nan", hence the isfinite test.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds))
        return std::nullopt;
    return seconds;
}

// The request shared by both grants. fallbackRefreshToken is what the credential keeps when the
// answer brings no refresh token of its own.
CloudOAuthGrant tokenRequest(CloudProviderKind provider, const CloudFormItems& items,
                             std::optional<std::string> fallbackRefreshToken, const CloudServiceSettings& settings,
                             CloudHTTPExecuting& http, const std::stop_token& stop, CloudClock& clock) {
    CloudHTTPRequest request;
    request.method = "POST";
    // Throws for an unsupported provider or a refused proxy, before the form with its code or
    // token is sent.
    request.url = CloudOAuthService::tokenEndpoint(provider, settings);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    const std::string form = cloudFormEncoded(items);
    request.body = CloudBytes(form.begin(), form.end());
    request.timeout = CloudAuthorizedRequester::kRequestTimeout;
    const CloudHTTPResult result = http.data(request, stop);
    const int status = result.response.status;
    // OAuth servers answer 400 for a rejected grant and 401 for a rejected client, so both mean
    // the sign-in no longer holds. Any other status except 200, even another 2xx, counts as a
    // broken answer.
    if (status == 400 || status == 401) throw CloudAccessError::notAuthenticated();
    if (status != 200) throw CloudAccessError::invalidTokenResponse();
    const nlohmann::json answer = cloudJSONBody(result.body);
    // The lookup gives nothing when the answer is no object, so it can come before the is_object()
    // test.
    const std::optional<std::string> accessToken = cloudJSONStringMember(answer, "access_token");
    if (!answer.is_object() || !accessToken || accessToken->empty()) throw CloudAccessError::invalidTokenResponse();
    std::optional<std::string> refreshToken = cloudJSONStringMember(answer, "refresh_token");
    // A Box refresh token works only once. Without a new one the credential could not be renewed
    // again, so the answer is refused; refreshGrant passes no fallback for the same reason.
    if (provider == CloudProviderKind::box && (!refreshToken || refreshToken->empty()))
        throw CloudAccessError::invalidTokenResponse();
    std::optional<CloudDate> expiresAt;
    // The lifetime counts from the moment the answer is handled: with the clock at 1000 and
    // expires_in 3600, expiresAt is 4600. A missing or malformed lifetime leaves it empty and does
    // not fail the grant.
    if (const std::optional<double> lifetime = lifetimeSeconds(cloudJSONMember(answer, "expires_in")))
        expiresAt = clock.now() + *lifetime;
    return {{*accessToken, refreshToken ? std::move(refreshToken) : std::move(fallbackRefreshToken), expiresAt},
            cloudJSONStringMember(answer, "scope")};
}

// client_id, then Google's client secret when one is set.
void addClient(CloudFormItems& items, CloudProviderKind provider, const CloudServiceSettings& settings) {
    items.emplace_back("client_id", settings.configuration.clientID(provider));
    if (provider == CloudProviderKind::googleDrive && !settings.googleClientSecret.empty())
        items.emplace_back("client_secret", settings.googleClientSecret);
}

// The fields asked for in these queries are the ones accountFields reads; change both together, or
// a value will be missing from the account.
std::string accountURL(CloudProviderKind provider, const CloudServiceEndpoints& endpoints) {
    switch (provider) {
        case CloudProviderKind::googleDrive:
            return endpoints.googleDriveAPI + "/drive/v3/about?fields=user(displayName,emailAddress,permissionId)";
        case CloudProviderKind::oneDrive:
            return endpoints.microsoftGraph + "/v1.0/me/drive?$select=id,owner";
        case CloudProviderKind::box:
            return endpoints.boxAPI + "/2.0/users/me?fields=id,name,login";
        case CloudProviderKind::yandexDisk:
            return endpoints.yandexDiskAPI + "/v1/disk?fields=user";
        case CloudProviderKind::dropbox:
            break;
    }
    throw CloudAccessError::invalidTokenResponse();
}

// What a provider tells about the user. Any field may be missing; account() insists on the ID
// alone and fills the display name from the others.
struct AccountFields {
    std::optional<std::string> id;
    std::optional<std::string> displayName;
    std::optional<std::string> email;
};

AccountFields accountFields(CloudProviderKind provider, const nlohmann::json& answer) {
    switch (provider) {
        case CloudProviderKind::googleDrive: {
            // Refers into answer or to the shared empty object, so answer must stay alive while
            // user is read.
            const nlohmann::json& user = objectOrEmpty(answer, "user");
            return {cloudJSONStringMember(user, "permissionId"), cloudJSONStringMember(user, "displayName"),
                    cloudJSONStringMember(user, "emailAddress")};
        }
        case CloudProviderKind::oneDrive: {
            const nlohmann::json& user = objectOrEmpty(objectOrEmpty(answer, "owner"), "user");
            std::optional<std::string> id = cloudJSONStringMember(user, "id");
            // The query asks for the drive, so the top-level "id" is the drive's; it identifies
            // the account when the owner carries no user ID.
            if (!id) id = cloudJSONStringMember(answer, "id");
            return {std::move(id), cloudJSONStringMember(user, "displayName"), cloudJSONStringMember(user, "email")};
        }
        case CloudProviderKind::box:
            return {cloudJSONStringMember(answer, "id"), cloudJSONStringMember(answer, "name"),
                    cloudJSONStringMember(answer, "login")};
        case CloudProviderKind::yandexDisk: {
            const nlohmann::json& user = objectOrEmpty(answer, "user");
            std::optional<std::string> name = cloudJSONStringMember(user, "display_name");
            if (!name) name = cloudJSONStringMember(user, "login");
            // uid may arrive as a number or a string: 123 and "123" give the same account ID.
            // login serves as the email and, above, as the substitute display name.
            return {cloudJSONStringValue(cloudJSONMember(user, "uid")), std::move(name),
                    cloudJSONStringMember(user, "login")};
        }
        case CloudProviderKind::dropbox:
            break;
    }
    // With no ID in it, this empty result would be rejected by account().
    return {};
}

}  // namespace

std::string CloudOAuthService::tokenEndpoint(CloudProviderKind provider, const CloudServiceSettings& settings) {
    // Box and Yandex grants go to a proxy address taken from the configuration. It is checked on
    // every call, so no code or token is posted to an address that isAcceptedCloudBase refuses.
    const auto proxied = [](const std::string& proxy) {
        if (!isAcceptedCloudBase(proxy)) throw CloudAccessError::invalidHTTPResponse();
        return cloudURL(proxy, "/token");
    };
    switch (provider) {
        case CloudProviderKind::googleDrive:
            return cloudURL(settings.endpoints.googleOAuth, "/token");
        case CloudProviderKind::oneDrive:
            return cloudURL(settings.endpoints.microsoftIdentity, "/common/oauth2/v2.0/token");
        case CloudProviderKind::box:
            return proxied(settings.configuration.boxTokenProxyURL);
        case CloudProviderKind::yandexDisk:
            return proxied(settings.configuration.yandexTokenProxyURL);
        case CloudProviderKind::dropbox:
            break;
    }
    throw CloudAccessError::invalidTokenResponse();
}

CloudOAuthCredential CloudOAuthService::exchange(CloudProviderKind provider, const std::string& code,
                                                 const std::optional<std::string>& verifier,
                                                 const std::string& redirectURI, const CloudServiceSettings& settings,
                                                 CloudHTTPExecuting& http, std::stop_token stop, CloudClock& clock) {
    return exchangeGrant(provider, code, verifier, redirectURI, settings, http, std::move(stop), clock).credential;
}

CloudOAuthGrant CloudOAuthService::exchangeGrant(CloudProviderKind provider, const std::string& code,
                                                 const std::optional<std::string>& verifier,
                                                 const std::string& redirectURI, const CloudServiceSettings& settings,
                                                 CloudHTTPExecuting& http, std::stop_token stop, CloudClock& clock) {
    // Rejected at the start, before a client ID is looked up or a form is built.
    if (provider == CloudProviderKind::dropbox) throw CloudAccessError::invalidTokenResponse();
    CloudFormItems items{{"grant_type", "authorization_code"}, {"code", code}};
    addClient(items, provider, settings);
    items.emplace_back("redirect_uri", redirectURI);
    // The PKCE verifier must belong to the challenge sent when the sign-in began; a flow without
    // PKCE leaves the field out.
    if (verifier) items.emplace_back("code_verifier", *verifier);
    // Only the code exchange names the scope for OneDrive; refreshGrant sends none.
    if (provider == CloudProviderKind::oneDrive) items.emplace_back("scope", settings.configuration.oneDriveScope);
    // A first grant has no earlier refresh token to fall back on, so the credential has one only
    // if the answer does.
    return tokenRequest(provider, items, std::nullopt, settings, http, stop, clock);
}

CloudOAuthCredential CloudOAuthService::refresh(CloudProviderKind provider, const std::string& refreshToken,
                                                const CloudServiceSettings& settings, CloudHTTPExecuting& http,
                                                std::stop_token stop, CloudClock& clock) {
    return refreshGrant(provider, refreshToken, settings, http, std::move(stop), clock).credential;
}

CloudOAuthGrant CloudOAuthService::refreshGrant(CloudProviderKind provider, const std::string& refreshToken,
                                                const CloudServiceSettings& settings, CloudHTTPExecuting& http,
                                                std::stop_token stop, CloudClock& clock) {
    if (provider == CloudProviderKind::dropbox) throw CloudAccessError::invalidTokenResponse();
    CloudFormItems items{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
    addClient(items, provider, settings);
    std::optional<std::string> fallback;
    // Other providers may leave refresh_token out of a refresh answer, in which case the current
    // one stays in use. Without this fallback the new credential would lose it and could not be
    // refreshed again.
    if (provider != CloudProviderKind::box) fallback = refreshToken;
    return tokenRequest(provider, items, std::move(fallback), settings, http, stop, clock);
}

CloudAccountRecord CloudOAuthService::account(CloudProviderKind provider, const std::string& accessToken,
                                              const CloudServiceEndpoints& endpoints, CloudHTTPExecuting& http,
                                              std::stop_token stop) {
    const CloudHTTPRequest request =
        CloudAuthorizedRequester::authorizedRequest(accountURL(provider, endpoints), accessToken, provider);
    const CloudHTTPResult result = http.data(request, stop);
    // The status is passed on as it is, so the caller can tell a rejected token (401) from a
    // server failure; tokenRequest, by contrast, folds statuses into two errors.
    if (result.response.status != 200) throw CloudAccessError::httpStatus(result.response.status);
    const nlohmann::json answer = cloudJSONBody(result.body);
    if (!answer.is_object()) throw CloudAccessError::httpStatus(result.response.status);
    AccountFields fields = accountFields(provider, answer);
    // The ID is what identifies the account, so a missing or empty one is an error, while a
    // missing name or email is not.
    if (!fields.id || fields.id->empty()) throw CloudAccessError::invalidHTTPResponse();
    // Takes the name, else the email, else the ID, so an account with only the ID "42" is shown as
    // "42". This copy must be made before the return below moves the ID and email out of fields.
    std::string displayName = fields.displayName ? *fields.displayName : fields.email ? *fields.email : *fields.id;
    return {provider, std::move(*fields.id), std::move(displayName), std::move(fields.email)};
}

}  // namespace tessarine
