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
#include "tests/support/shell_command.h"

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

// Dropbox's content hash by coreutils: the binary SHA-256 of each 4 MiB piece
// of the file in order, hashed again.
inline std::string dropboxContentHashOracle(const std::string& file) {
    return run("split -b 4194304 --filter='sha256sum | cut -c1-64 | tr a-f A-F | basenc --base16 -d' '" + file +
               "' | sha256sum")
        .substr(0, 64);
}

}  // namespace tessarine::testing
