#pragma once

// The Google account's sign-in, standing for Google's sign-in library: the
// previous sign-in is a lasting record in the Secret Service (tokens and the
// scopes granted), an interactive sign-in is the browser flow against
// Google's authorize endpoint, and tokens are refreshed when they expire
// within five minutes. Blocking unless named otherwise.

#include <QCoro/QCoroTask>

#include <string>
#include <string_view>
#include <vector>

#include "app/cloud/cloud_authorization_request.h"
#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_oauth_service.h"

namespace tessarine {

inline constexpr std::string_view kGoogleSignInService = "com.ombrix.tessarinemount.google-sign-in";
inline constexpr std::string_view kGoogleSignInAccount = "current";
// The one scope beyond the sign-in's own that is asked for, and required.
inline constexpr const char* kGoogleDriveFileScope = "https://www.googleapis.com/auth/drive.file";

struct GoogleUser {
    CloudOAuthCredential tokens;
    std::vector<std::string> grantedScopes;
    friend bool operator==(const GoogleUser&, const GoogleUser&) = default;
};

namespace GoogleSignIn {

inline constexpr double kRefreshLeeway = 300;

bool hasPreviousSignIn();
// Throws CloudAccessError::notAuthenticated when the record is gone or unreadable.
GoogleUser restorePreviousSignIn();
// Keeps the user as the previous sign-in; throws the store's failure.
void keep(const GoogleUser& user);
// Deletes the record. Never fails.
void signOut();
QCoro::Task<> signOutInBackground();

// The authorize request of an interactive sign-in (PKCE, offline access).
CloudAuthorizationConfiguration configuration(const CloudServiceSettings& settings, const std::string& redirectBase);
// The user of a token answer: its "scope" split at spaces.
GoogleUser user(const CloudOAuthGrant& grant);
// Refreshed and kept when the access token expires within kRefreshLeeway;
// a token without expiry is used as it is. A refresh answer without "scope"
// keeps the scopes granted before.
GoogleUser refreshIfNeeded(const GoogleUser& user, const CloudServiceSettings& settings, CloudHTTPExecuting& http,
                           CloudClock& clock = systemCloudClock());
bool hasScope(const GoogleUser& user, std::string_view scope);

}  // namespace GoogleSignIn
}  // namespace tessarine
