#pragma once

// The OAuth 2.0 operations of the four standard providers: the code exchange
// at connect time, the refresh of an access token, and who the signed-in
// account is. Public clients: a client identifier and, at connect time, the
// PKCE verifier; a client secret only for Google and only when one is set.
// Dropbox has its own client and is refused with invalidTokenResponse.
// Nothing here logs a token, a code, a verifier or a form body.

#include <optional>
#include <stop_token>
#include <string>

#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_http_executing.h"
#include "cloudcore/cloud_service_settings.h"

namespace tessarine {

// A token answer and the scopes it says were granted ("scope", as sent).
struct CloudOAuthGrant {
    CloudOAuthCredential credential;
    std::optional<std::string> scope;
};

class CloudOAuthService {
public:
    CloudOAuthService() = delete;

    // A verifier of none leaves "code_verifier" out; an empty one sends it empty.
    static CloudOAuthCredential exchange(CloudProviderKind provider, const std::string& code,
                                         const std::optional<std::string>& verifier, const std::string& redirectURI,
                                         const CloudServiceSettings& settings, CloudHTTPExecuting& http,
                                         std::stop_token stop, CloudClock& clock = systemCloudClock());
    // Without a new refresh token in the answer the one sent is kept (Box
    // must send a new one).
    static CloudOAuthCredential refresh(CloudProviderKind provider, const std::string& refreshToken,
                                        const CloudServiceSettings& settings, CloudHTTPExecuting& http,
                                        std::stop_token stop, CloudClock& clock = systemCloudClock());
    // The same, with the answer's scopes (Google's sign-in insists on one).
    static CloudOAuthGrant exchangeGrant(CloudProviderKind provider, const std::string& code,
                                         const std::optional<std::string>& verifier, const std::string& redirectURI,
                                         const CloudServiceSettings& settings, CloudHTTPExecuting& http,
                                         std::stop_token stop, CloudClock& clock = systemCloudClock());
    static CloudOAuthGrant refreshGrant(CloudProviderKind provider, const std::string& refreshToken,
                                        const CloudServiceSettings& settings, CloudHTTPExecuting& http,
                                        std::stop_token stop, CloudClock& clock = systemCloudClock());
    // One request, no second attempt after a 401.
    static CloudAccountRecord account(CloudProviderKind provider, const std::string& accessToken,
                                      const CloudServiceEndpoints& endpoints, CloudHTTPExecuting& http,
                                      std::stop_token stop);

    // The provider's token endpoint. Throws CloudAccessError
    // invalidTokenResponse for Dropbox, invalidHTTPResponse for a token proxy
    // that is not an accepted base.
    static std::string tokenEndpoint(CloudProviderKind provider, const CloudServiceSettings& settings);
};

}  // namespace tessarine
