#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "cloudcore/standard_cloud_api_client.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/recording_cloud_clock.h"
#include "tests/support/cloud/scripted_token_source.h"

namespace tessarine::testing {

// A standard client of one provider against its fake, on a clock that
// stands still; the token "OLD" is live at the fake. A client configured for
// Dropbox (which the factory never makes) talks to a Box fake.
struct StandardClientRig {
    explicit StandardClientRig(CloudProviderKind provider)
        : fake(provider == CloudProviderKind::dropbox ? CloudProviderKind::box : provider) {
        fake.addAccessToken("OLD");
        if (provider != CloudProviderKind::dropbox) {
            client = CloudProviderAPIFactory::make(provider, "account", fake.settings(), tokens, http, clock);
            return;
        }
        const auto authorized = std::make_shared<CloudAuthorizedRequester>(provider, fake.settings(), http, tokens);
        client = std::make_shared<StandardCloudAPIClient>(
            provider, http, authorized, std::make_shared<StandardCloudMutationClient>(provider, authorized, http),
            clock);
    }
    ~StandardClientRig() { client->close(); }
    StandardClientRig(const StandardClientRig&) = delete;
    StandardClientRig& operator=(const StandardClientRig&) = delete;

    // The requests the fake saw, as "path?query" targets, from the n-th on.
    std::vector<std::string> targets(size_t from = 0) const {
        std::vector<std::string> seen;
        const std::vector<FakeHTTPRequest> all = fake.requests();
        for (size_t i = from; i < all.size(); ++i) seen.push_back(all[i].target);
        return seen;
    }

    FakeCloudProvider fake;
    RecordingCloudClock clock;
    std::shared_ptr<ScriptedTokenSource> tokens = std::make_shared<ScriptedTokenSource>();
    std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient({.requestTimeout = 10, .clock = &clock});
    std::shared_ptr<CloudProviderAPI> client;
};

}  // namespace tessarine::testing
