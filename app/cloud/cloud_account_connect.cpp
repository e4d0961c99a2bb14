/*
 * Turns the code from a browser sign-in into a stored credential and account record.
 * connectCloudAccount picks one of two paths: Dropbox saves its credential before reading the
 * account through a token broker, while the other path reads the account with the fresh access
 * token and saves both together. Both work over an HTTP client that ClosingClient closes on scope
 * exit.
 */
#include "app/cloud/cloud_account_connect.h"

#include <memory>
#include <stop_token>

#include "app/cloud/cloud_store_io.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_oauth_service.h"
#include "cloudcore/providers/dropbox_api_client.h"
#include "cloudcore/records/cloud_oauth_token_broker.h"

namespace tessarine {
namespace {

// The Google sign-in in cloud_authorization.cpp passes the same pair, 30 and 3600, as literals, so
// a change here does not reach it.
constexpr double kConnectRequestTimeout = 30;
constexpr double kConnectResourceTimeout = 3600;

std::shared_ptr<CloudHTTPClient> connectHTTPClient(const CloudServiceSettings& settings) {
    return makeCloudHTTPClient({kConnectRequestTimeout, kConnectResourceTimeout, settings.extraCAFile});
}

// Closes the client however the scope ends.
struct ClosingClient {
    std::shared_ptr<CloudHTTPExecuting> http;
    ~ClosingClient() { http->close(); }
};

CloudAccountRecord connectStandard(CloudProviderKind provider, const std::string& code,
                                   const std::optional<std::string>& verifier, const std::string& redirectURI,
                                   const CloudServiceSettings& settings) {
    const ClosingClient client{connectHTTPClient(settings)};
    const CloudOAuthCredential credential =
        CloudOAuthService::exchange(provider, code, verifier, redirectURI, settings, *client.http, {});
    CloudAccountRecord account =
        CloudOAuthService::account(provider, credential.accessToken, settings.endpoints, *client.http, {});
    // The only store write on this path, reached after both calls above have succeeded.
    CloudStoreIO::saveCredential(CloudStoreIO::CredentialRecord{credential, provider, account.accountID}, account);
    return account;
}

CloudAccountRecord connectDropbox(const std::string& code, const std::optional<std::string>& verifier,
                                  const std::string& redirectURI, const CloudServiceSettings& settings) {
    // The exchange below needs a verifier, so a missing one is refused before a client is opened.
    if (!verifier) throw CloudAccessError::invalidTokenResponse();
    const std::string& appKey = settings.configuration.dropboxAppKey;
    std::string accountID;
    {
        // The block closes the exchange's client before the lookup makes its own.
        const ClosingClient client{connectHTTPClient(settings)};
        auto [exchangedID, credential] = DropboxAPIClient::exchangeAuthorizationCode(
            code, *verifier, redirectURI, appKey, settings.endpoints, *client.http, {});
        accountID = std::move(exchangedID);
        CloudStoreIO::saveCredential(CloudStoreIO::CredentialRecord{credential, CloudProviderKind::dropbox, accountID},
                                     std::nullopt);
    }
    // The account is read with the credential just stored, as every later call will.
    const ClosingClient client{connectHTTPClient(settings)};
    // The broker is given the provider and the account ID but no token, so the credential has to
    // be in the store before dropbox.account runs.
    auto broker = std::make_shared<CloudOAuthTokenBroker>(CloudProviderKind::dropbox, accountID);
    const DropboxAPIClient dropbox(accountID, appKey, broker, client.http, settings.endpoints);
    const DropboxAccount current = dropbox.account({});
    CloudAccountRecord account{CloudProviderKind::dropbox, current.accountID, current.displayName, current.email};
    // Only the account is passed, because the credential was already saved in the block above.
    CloudStoreIO::saveCredential(std::nullopt, account);
    return account;
}

}  // namespace

CloudAccountRecord connectCloudAccount(CloudProviderKind provider, const std::string& code,
                                       const std::optional<std::string>& verifier, const std::string& redirectURI,
                                       const CloudServiceSettings& settings) {
    if (provider == CloudProviderKind::dropbox) return connectDropbox(code, verifier, redirectURI, settings);
    // Google Drive does not come this way from CloudAuthorization, which handles it in
    // authorizeGoogle.
    return connectStandard(provider, code, verifier, redirectURI, settings);
}

}  // namespace tessarine
