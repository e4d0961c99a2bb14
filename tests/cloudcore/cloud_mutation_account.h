/*
 * Ties the client under test to its fake surroundings and offers helpers to read back what was
 * sent and what was thrown. Requests run from the client through the authorized requester and the
 * HTTP client to the fake drive, which records them.
 */
#pragma once

// A mutation client of one provider on a fake drive, over the real transport.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"
#include "tests/support/cloud/fake_cloud_drive.h"
#include "tests/support/cloud/recording_cloud_clock.h"
#include "tests/support/cloud/scripted_token_source.h"

namespace tessarine::testing {

struct MutationAccount {
    // For Dropbox the fake drive plays the provider named by served, while the client still acts
    // as Dropbox.
    explicit MutationAccount(CloudProviderKind provider, CloudProviderKind served = CloudProviderKind::googleDrive)
        : drive(provider == CloudProviderKind::dropbox ? served : provider),
          authorized(std::make_shared<CloudAuthorizedRequester>(provider, drive.settings(), http, tokens)),
          client(provider, authorized, http, &clock) {}
    ~MutationAccount() { http->close(); }

    // The requests of that method and path.
    std::vector<FakeHTTPRequest> sent(const std::string& method, const std::string& path) const {
        std::vector<FakeHTTPRequest> matching;
        for (const FakeHTTPRequest& request : drive.requests()) {
            if (request.method == method && request.path == path) matching.push_back(request);
        }
        return matching;
    }

    // The order of the members matters: the HTTP client keeps a pointer to the clock and trusts
    // the drive's authority, and the last two are built from those above them.
    FakeCloudDrive drive;
    RecordingCloudClock clock;
    std::shared_ptr<ScriptedTokenSource> tokens = std::make_shared<ScriptedTokenSource>();
    std::shared_ptr<CloudHTTPClient> http =
        makeCloudHTTPClient({.requestTimeout = 10, .extraCAFile = drive.monitorAuthority(), .clock = &clock});
    std::shared_ptr<CloudAuthorizedRequester> authorized;
    StandardCloudMutationClient client;
};

// The CloudAccessError the call throws; none when it returns.
template <typename Call>
std::optional<CloudAccessError> mutationFailure(Call call) {
    // Exceptions of other types pass through and fail the test.
    try {
        call();
    } catch (const CloudAccessError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace tessarine::testing
