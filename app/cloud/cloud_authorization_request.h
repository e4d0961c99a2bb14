#pragma once

// What one browser authorization sends and what its redirect must bring
// back: the provider's authorize URL with state and PKCE, and the code read
// from the redirect. The redirect goes to a loopback listener of this process
// (RFC 8252), so the redirect URIs are "http://127.0.0.1:<port>" + a path.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloudcore/cloud_service_settings.h"

namespace tessarine {

struct CloudAuthorizationConfiguration {
    std::string authorizeEndpoint;
    std::string redirectURI;
    std::string callbackScheme;
    // Sent first in the authorize URL, in this order.
    std::vector<std::pair<std::string, std::string>> queryItems;
};

// The path the provider redirects to on the listener.
std::string cloudRedirectPath(CloudProviderKind provider);

// Dropbox, OneDrive, Box and Yandex Disk; redirectBase is the listener's
// "http://127.0.0.1:<port>". Google Drive signs in through GoogleSignIn.
CloudAuthorizationConfiguration cloudAuthorizationConfiguration(CloudProviderKind provider,
                                                                const CloudServiceSettings& settings,
                                                                const std::string& redirectBase);

// The query items, then response_type, redirect_uri, state and, with a
// verifier, the S256 challenge. Values are percent-encoded but for RFC 3986's
// unreserved characters (a space as "%20"). Throws
// CloudAccessError::invalidHTTPResponse when the endpoint is no URL.
std::string cloudAuthorizationURL(const CloudAuthorizationConfiguration& configuration,
                                  const std::optional<std::string>& verifier, const std::string& state);

// 32 bytes of the random source as base64url without padding (43 characters).
// Throws CloudAccessError::operationFailed when the source fails.
std::string makeOAuthRandomString();

// base64url without padding of the SHA-256 of the verifier (RFC 7636 S256).
std::string oauthS256Challenge(const std::string& verifier);

// The code of a redirect URL: the first "state" must equal expectedState
// exactly and the first "code" must be non-empty, else
// CloudAccessError::notAuthenticated.
std::string cloudAuthorizationCode(const std::optional<std::string>& redirectURL, const std::string& expectedState);

}  // namespace tessarine
