#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudcore/cloud_token_source.h"

namespace tessarine::testing {

// A token source that answers `stored`, and `renewed` when forced, and
// records each call's forceRefresh. With a refresh token a forced call runs
// the refresh operation it was handed and answers the new access token; a
// failure, when set, is thrown instead (by every call, or only by forced ones).
class ScriptedTokenSource final : public CloudTokenSource {
public:
    std::string stored = "OLD";
    std::string renewed = "NEW";
    std::optional<std::string> refreshToken;
    std::function<void()> failure;
    std::function<void()> forcedFailure;

    std::string accessToken(bool forceRefresh, const Refresh& refresh, std::stop_token stop) override {
        {
            const std::lock_guard guard(lock_);
            calls_.push_back(forceRefresh);
        }
        if (failure) failure();
        if (!forceRefresh) return stored;
        if (forcedFailure) forcedFailure();
        if (!refreshToken) return renewed;
        const CloudOAuthCredential credential = refresh(*refreshToken, std::move(stop));
        const std::lock_guard guard(lock_);
        refreshToken = credential.refreshToken;
        stored = credential.accessToken;
        return credential.accessToken;
    }
    using CloudTokenSource::accessToken;

    std::vector<bool> calls() const {
        const std::lock_guard guard(lock_);
        return calls_;
    }

private:
    mutable std::mutex lock_;
    std::vector<bool> calls_;
};

}  // namespace tessarine::testing
