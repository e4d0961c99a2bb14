#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "cloudcore/cloud_clock.h"
#include "cloudcore/cloud_token_source.h"

namespace tessarine {

// The token source of one signed-in account, over the credential the
// keychain holds for it. It answers the stored access token while more than
// 60 s of it are left (always when it has no expiry), and otherwise, or when
// forced, refreshes through the caller's closure and stores the result.
//
// One refresh is in flight per broker: callers that need one meanwhile await
// it and share its outcome. Across processes, an exclusive flock on
// "<runtime>/cloud-refresh/<SHA-256 of the credential account>.lock" is held
// around re-reading, refreshing and storing: a credential another process
// stored meanwhile (another access token with more than 60 s left, or after a
// forced refresh any other access token) is adopted instead of refreshing, so
// that providers rotating single-use refresh tokens keep the account signed in.
class CloudOAuthTokenBroker final : public CloudTokenSource {
public:
    // Throws CloudAccessError notAuthenticated when no credential of the
    // account is stored. Blocking.
    CloudOAuthTokenBroker(CloudProviderKind provider, std::string accountID, CloudClock& clock = systemCloudClock());
    ~CloudOAuthTokenBroker() override;

    std::string accessToken(bool forceRefresh, const Refresh& refresh, std::stop_token stop) override;
    using CloudTokenSource::accessToken;

    CloudProviderKind provider() const noexcept { return provider_; }
    const std::string& accountID() const noexcept { return accountID_; }

private:
    struct Flight;
    struct Outcome;

    Outcome refreshAcrossProcesses(const CloudOAuthCredential& held, bool forceRefresh, const Refresh& refresh,
                                   std::stop_token stop);

    const CloudProviderKind provider_;
    const std::string accountID_;
    CloudClock& clock_;
    std::mutex mutex_;
    std::condition_variable_any finished_;
    CloudOAuthCredential credential_;
    std::shared_ptr<Flight> flight_;
};

}  // namespace tessarine
