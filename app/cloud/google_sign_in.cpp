/*
 * Keeps one Google user as a JSON record in the keychain and renews the access token shortly
 * before it runs out. restorePreviousSignIn reads the record back, refreshIfNeeded renews it and
 * keep writes it. Nothing is held in memory between calls, so a caller must go on with the user
 * that refreshIfNeeded returns, not with the one it passed in.
 */
#include "app/cloud/google_sign_in.h"

#include <algorithm>
#include <sstream>

#include "app/runtime/blocking_work.h"
#include "cloudcore/cloud_access_error.h"
#include "platform/keychain/keychain_backend.h"
#include "platform/keychain/keychain_json.h"

namespace tessarine::GoogleSignIn {
namespace {

// Optional values are left out when unset, not written as null: decodeRecord goes by the key's
// presence, and a null would make its get throw.
nlohmann::json recordJSON(const GoogleUser& user) {
    nlohmann::json record = {{"accessToken", user.tokens.accessToken}, {"grantedScopes", user.grantedScopes}};
    if (user.tokens.refreshToken) record["refreshToken"] = *user.tokens.refreshToken;
    if (user.tokens.expiresAt) record["expiresAt"] = *user.tokens.expiresAt;
    return record;
}

// Reads the keys recordJSON writes, so the two must change together. A missing accessToken or
// grantedScopes throws, as does a value of the wrong type.
GoogleUser decodeRecord(const nlohmann::json& record) {
    GoogleUser user;
    user.tokens.accessToken = record.at("accessToken").get<std::string>();
    if (record.contains("refreshToken")) user.tokens.refreshToken = record.at("refreshToken").get<std::string>();
    if (record.contains("expiresAt")) user.tokens.expiresAt = record.at("expiresAt").get<double>();
    user.grantedScopes = record.at("grantedScopes").get<std::vector<std::string>>();
    return user;
}

std::vector<std::string> splitScopes(const std::string& scope) {
    std::vector<std::string> scopes;
    std::istringstream words(scope);
    // Extraction skips runs of whitespace, so "openid  email" gives two scopes and an empty text
    // gives none.
    for (std::string word; words >> word;) scopes.push_back(word);
    return scopes;
}

}  // namespace

bool hasPreviousSignIn() {
    try {
        // Asks only whether the item exists, without decoding it, so restorePreviousSignIn can
        // still throw after a true here. A keychain failure counts as no sign-in.
        const KeychainResult<bool> exists = KeychainBackend::shared().perform(
            [](KeychainItems& items) { return items.exists(kGoogleSignInService, kGoogleSignInAccount); });
        return exists.ok() && exists.value();
    } catch (...) {
        return false;
    }
}

GoogleUser restorePreviousSignIn() {
    std::optional<GoogleUser> user =
        readKeychainRecord<GoogleUser>(kGoogleSignInService, kGoogleSignInAccount, decodeRecord);
    // A record that decodes but holds an empty access token is treated like a missing one.
    if (!user || user->tokens.accessToken.empty()) throw CloudAccessError::notAuthenticated();
    return std::move(*user);
}

void keep(const GoogleUser& user) { writeKeychainJSON(kGoogleSignInService, kGoogleSignInAccount, recordJSON(user)); }

void signOut() {
    try {
        KeychainBackend::shared().perform(
            [](KeychainItems& items) { items.remove(kGoogleSignInService, kGoogleSignInAccount); });
    } catch (...) {
    }
}

QCoro::Task<> signOutInBackground() {
    return runBlockingWork(WorkPriority::userInitiated, [] { signOut(); });
}

CloudAuthorizationConfiguration configuration(const CloudServiceSettings& settings, const std::string& redirectBase) {
    CloudAuthorizationConfiguration configuration;
    configuration.authorizeEndpoint = settings.endpoints.googleAccounts + "/o/oauth2/v2/auth";
    configuration.redirectURI = redirectBase + cloudRedirectPath(CloudProviderKind::googleDrive);
    configuration.callbackScheme = "http";
    // Offline access makes Google grant a refresh token; without one refreshIfNeeded could only
    // throw once the access token nears its end.
    configuration.queryItems = {{"client_id", settings.configuration.googleClientID},
                                {"scope", std::string("openid email profile ") + kGoogleDriveFileScope},
                                {"access_type", "offline"}};
    return configuration;
}

// A grant without a scope gives an empty list here, which refreshIfNeeded replaces with the
// earlier scopes.
GoogleUser user(const CloudOAuthGrant& grant) { return {grant.credential, splitScopes(grant.scope.value_or(""))}; }

GoogleUser refreshIfNeeded(const GoogleUser& current, const CloudServiceSettings& settings, CloudHTTPExecuting& http,
                           CloudClock& clock) {
    // The comparison is strict: with the clock at 1000, an expiry of 1301 leaves 301 seconds and
    // the token is used as it is, while 1300 leaves exactly 300 and is refreshed.
    if (!current.tokens.expiresAt || *current.tokens.expiresAt - clock.now() > kRefreshLeeway) return current;
    if (!current.tokens.refreshToken) throw CloudAccessError::notAuthenticated();
    const CloudOAuthGrant grant = CloudOAuthService::refreshGrant(
        CloudProviderKind::googleDrive, *current.tokens.refreshToken, settings, http, {}, clock);
    GoogleUser refreshed = user(grant);
    if (!grant.scope) refreshed.grantedScopes = current.grantedScopes;
    // Stored before it is returned, so a failed write throws and the caller does not receive the
    // refreshed user.
    keep(refreshed);
    return refreshed;
}

bool hasScope(const GoogleUser& user, std::string_view scope) {
    // Compares whole scope strings, case included; a broader scope does not stand in for the one
    // asked for.
    return std::find(user.grantedScopes.begin(), user.grantedScopes.end(), scope) != user.grantedScopes.end();
}

}  // namespace tessarine::GoogleSignIn
