// Dropbox's token endpoint (code exchange and refresh) and the account query.
// Neither a token, a code, a verifier nor a form body is ever logged.

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/dropbox_api_client.h"

namespace tessarine {
namespace {

// The token endpoint's 200 answer as JSON; 400 and 401 mean the grant was refused.
nlohmann::json dropboxTokenAnswer(const CloudFormItems& items, const CloudServiceEndpoints& endpoints,
                                  CloudHTTPExecuting& http, const std::stop_token& stop) {
    CloudHTTPRequest request;
    request.method = "POST";
    request.url = cloudURL(endpoints.dropboxAPI, "/oauth2/token");
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    const std::string form = cloudFormEncoded(items);
    request.body = CloudBytes(form.begin(), form.end());
    request.timeout = DropboxAPIClient::kRequestTimeout;
    const CloudHTTPResult result = http.data(request, stop);
    const int status = result.response.status;
    // A refused grant gets its own error ahead of the general status check, so callers can tell it
    // from a malformed or failed answer; merged into the check below it would come out as
    // invalidTokenResponse.
    if (status == 400 || status == 401) throw CloudAccessError::notAuthenticated();
    if (status != 200) throw CloudAccessError::invalidTokenResponse();
    nlohmann::json answer = cloudJSONBody(result.body);
    // Both callers look members up by name, so an array or a bare value is rejected here, before
    // it reaches them.
    if (!answer.is_object()) throw CloudAccessError::invalidTokenResponse();
    return answer;
}

}  // namespace

// Shared by the code exchange and the refresh. A refresh token in the answer wins over the
// fallback; the exchange passes no fallback, so its credential may end up without one.
CloudOAuthCredential DropboxAPIClient::parseTokenResponse(const nlohmann::json& answer,
                                                          std::optional<std::string> fallbackRefreshToken,
                                                          CloudClock& clock) {
    std::optional<std::string> accessToken = cloudJSONStringMember(answer, "access_token");
    // An empty token counts as a missing one, since a credential built from it could not authorize
    // a request.
    if (!accessToken || accessToken->empty()) throw CloudAccessError::invalidTokenResponse();
    std::optional<CloudDate> expiresAt;
    // The answer gives a lifetime, the credential keeps a point in time: 14400 received at time T
    // is stored as T + 14400. A missing or non-numeric lifetime leaves the expiry absent and does
    // not fail the parse.
    if (const nlohmann::json* lifetime = cloudJSONMember(answer, "expires_in"); lifetime && lifetime->is_number())
        expiresAt = clock.now() + lifetime->get<double>();
    std::optional<std::string> refreshToken = cloudJSONStringMember(answer, "refresh_token");
    return {std::move(*accessToken), refreshToken ? std::move(refreshToken) : std::move(fallbackRefreshToken),
            expiresAt};
}

// Trades the code and its verifier for a credential and pairs it with the account it belongs to.
// The redirect URI and app key go into the form next to the code, and no client secret is sent.
std::pair<std::string, CloudOAuthCredential> DropboxAPIClient::exchangeAuthorizationCode(
    const std::string& code, const std::string& verifier, const std::string& redirectURI, const std::string& appKey,
    const CloudServiceEndpoints& endpoints, CloudHTTPExecuting& http, std::stop_token stop, CloudClock& clock) {
    const nlohmann::json answer = dropboxTokenAnswer({{"code", code},
                                                      {"grant_type", "authorization_code"},
                                                      {"code_verifier", verifier},
                                                      {"client_id", appKey},
                                                      {"redirect_uri", redirectURI}},
                                                     endpoints, http, stop);
    std::optional<std::string> accountID = cloudJSONStringMember(answer, "account_id");
    // The account identifier is required here but not in a refresh, where the caller already knows
    // the account. account() later compares the server's answer with such an identifier.
    if (!accountID || accountID->empty()) throw CloudAccessError::invalidTokenResponse();
    return {std::move(*accountID), parseTokenResponse(answer, std::nullopt, clock)};
}

// The old refresh token is handed on as the fallback because the answer may leave it out; without
// that, the new credential could not be refreshed again.
CloudOAuthCredential DropboxAPIClient::refresh(const std::string& refreshToken, const std::string& appKey,
                                               const CloudServiceEndpoints& endpoints, CloudHTTPExecuting& http,
                                               std::stop_token stop, CloudClock& clock) {
    const nlohmann::json answer =
        dropboxTokenAnswer({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", appKey}},
                           endpoints, http, stop);
    return parseTokenResponse(answer, refreshToken, clock);
}

DropboxAccount DropboxAPIClient::account(std::stop_token stop) const {
    const std::string url = cloudURL(endpoints_.dropboxAPI, "/2/users/get_current_account");
    // The builder takes the token as an argument, so the request carries whichever token send
    // supplies and nothing here holds on to one.
    const CloudHTTPResult result = send(
        [&url](const std::string& token) {
            CloudHTTPRequest request;
            request.method = "POST";
            request.url = url;
            request.headers.emplace_back("Authorization", "Bearer " + token);
            request.timeout = kRequestTimeout;
            return request;
        },
        std::move(stop));
    const int status = result.response.status;
    if (status != 200) throw CloudAccessError::httpStatus(status);
    const nlohmann::json answer = cloudJSONBody(result.body);
    // A missing identifier compares unequal as well, so an answer without one is rejected like an
    // answer for another account. The status has already passed as 200 at this point, so the error
    // thrown below carries 200.
    if (!answer.is_object() || cloudJSONStringMember(answer, "account_id") != accountID_)
        throw CloudAccessError::httpStatus(status);
    const nlohmann::json* name = cloudJSONObjectMember(answer, "name");
    // The name is optional: without the "name" object or its "display_name" string, the account
    // identifier is shown instead. The email stays absent when the answer has none.
    std::optional<std::string> displayName;
    if (name) displayName = cloudJSONStringMember(*name, "display_name");
    return {accountID_, displayName.value_or(accountID_), cloudJSONStringMember(answer, "email")};
}

}  // namespace tessarine
