#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "cloudcore/cloud_types.h"

namespace tessarine {

// Where clients of one account get bearer tokens. Without forceRefresh a
// source answers its stored token while it is usable; otherwise (and always
// after an HTTP 401) it calls `refresh` with its refresh token and keeps the
// result. No refresh token: CloudAccessError notAuthenticated; a refreshed
// credential without access token: invalidTokenResponse. Called concurrently;
// blocking; a stop request ends it with CancellationError.
class CloudTokenSource {
public:
    using Refresh = std::function<CloudOAuthCredential(const std::string& refreshToken, std::stop_token stop)>;

    virtual ~CloudTokenSource() = default;
    virtual std::string accessToken(bool forceRefresh, const Refresh& refresh, std::stop_token stop) = 0;
    std::string accessToken(const Refresh& refresh, std::stop_token stop) {
        return accessToken(false, refresh, std::move(stop));
    }
};

}  // namespace tessarine
