#pragma once

// A Dropbox client on the loopback fake, with a scripted token source and a
// clock that never waits.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <variant>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/providers/dropbox_api_client.h"
#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/cloud/recording_cloud_clock.h"
#include "tests/support/cloud/scripted_token_source.h"

namespace tessarine::testing {

struct DropboxClientFixture : ::testing::Test {
    RecordingCloudClock clock;
    FakeDropbox fake;
    std::shared_ptr<ScriptedTokenSource> tokens = std::make_shared<ScriptedTokenSource>();
    // Made after the fake, so that its pooled connections close before the fake stops.
    std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient({.requestTimeout = 10, .clock = &clock});
    DropboxAPIClient client{
        FakeDropbox::kAccountID, FakeDropbox::kAppKey, tokens, http, fake.settings().endpoints, clock};

    DropboxClientFixture() { fake.addAccessToken("OLD"); }
};

// The kind of CloudAccessError a call ended with, or none.
inline std::optional<CloudAccessError::Kind> dropboxFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const CloudAccessError& error) {
        return error.kind();
    }
    return std::nullopt;
}

}  // namespace tessarine::testing
