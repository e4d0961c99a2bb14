// The namespace listing service against the loopback Google Drive fake on a
// clock that stands still until the test moves it: the listing lifetime,
// paging, the order, the verifiers, and reads.

#include <gtest/gtest.h>

#include <limits>

#include "base/errors/platform_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "fsextension/cloud/cloud_namespace_service.h"
#include "tests/fsextension/cloud/unavailable_cloud_client.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/recording_cloud_clock.h"
#include "tests/support/cloud/scripted_token_source.h"

namespace tessarine {
namespace {

using testing::FakeCloudProvider;
using testing::FakeHTTPAnswer;

// A service over the Google Drive fake; the fake is made first so that it
// outlives the client's connections.
struct NamespaceServiceRig {
    explicit NamespaceServiceRig(uint64_t lastVerifier = 1) {
        fake.addAccessToken("OLD");
        clock.current = 1000;
        service = std::make_shared<CloudNamespaceService>(
            CloudProviderAPIFactory::make(CloudProviderKind::googleDrive, "acct", fake.settings(), tokens, http, clock),
            clock, lastVerifier);
    }
    ~NamespaceServiceRig() { service->close(); }

    std::vector<std::string> names(const CloudNamespaceService::Listing& listing) const {
        std::vector<std::string> out;
        for (const auto& item : listing.items) out.push_back(item.name);
        return out;
    }
    // A page of the files route with these children and, when given, a next page token.
    FakeHTTPAnswer page(const std::vector<std::pair<std::string, bool>>& children,
                        std::optional<std::string> next = std::nullopt) const {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& [name, isFolder] : children) files.push_back(fake.child("id-" + name, name, isFolder));
        nlohmann::json answer = {{"files", files}};
        if (next) answer["nextPageToken"] = *next;
        return FakeHTTPAnswer(200, {{"Content-Type", "application/json"}}, answer.dump());
    }
    size_t listingRequests() const {
        size_t count = 0;
        for (const auto& request : fake.requests()) count += request.path == "/drive/v3/files";
        return count;
    }

    FakeCloudProvider fake{CloudProviderKind::googleDrive};
    testing::RecordingCloudClock clock;
    std::shared_ptr<testing::ScriptedTokenSource> tokens = std::make_shared<testing::ScriptedTokenSource>();
    std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient({.requestTimeout = 10, .clock = &clock});
    std::shared_ptr<CloudNamespaceService> service;
};

TEST(CloudNamespaceService, ListingsLiveTenSeconds) {
    NamespaceServiceRig rig;
    rig.fake.addChildren("root", {rig.fake.child("f1", "one", false)});
    const auto first = rig.service->listing("/", {});
    EXPECT_EQ(first.verifier, 2u);
    EXPECT_EQ(rig.names(first), std::vector<std::string>{"one"});
    rig.clock.current = 1009.9;
    const auto cached = rig.service->listing("/", {});
    EXPECT_EQ(cached.verifier, 2u);
    EXPECT_EQ(rig.listingRequests(), 1u);
    rig.clock.current = 1010;
    const auto fetched = rig.service->listing("/", {});
    EXPECT_EQ(fetched.verifier, 3u);
    EXPECT_EQ(rig.names(fetched), std::vector<std::string>{"one"});
    EXPECT_EQ(rig.listingRequests(), 2u);
    // Another folder draws the next verifier of the same service.
    rig.fake.addChildren("f9", {});
    EXPECT_EQ(rig.service->listing("f9", {}).verifier, 4u);
}

TEST(CloudNamespaceService, ThreePagesMergeAndSortFoldersFirstByNaturalOrder) {
    NamespaceServiceRig rig;
    rig.fake.server().script(
        "GET", "/drive/v3/files",
        {rig.page({{"a10", false}}, "c1"), rig.page({{"b", true}, {"a9", false}}, "c2"), rig.page({{"A", true}})});
    const auto listing = rig.service->listing("/", {});
    EXPECT_EQ(rig.names(listing), (std::vector<std::string>{"A", "b", "a9", "a10"}));
    std::vector<std::string> tokens;
    for (const auto& request : rig.fake.requests()) {
        if (request.path != "/drive/v3/files") continue;
        std::string token = "none";
        for (const auto& [name, value] : request.query)
            if (name == "pageToken") token = value;
        tokens.push_back(token);
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"none", "c1", "c2"}));
}

TEST(CloudNamespaceService, TheVerifierAfterTheLargestIsOne) {
    NamespaceServiceRig rig(std::numeric_limits<uint64_t>::max());
    rig.fake.addChildren("root", {});
    EXPECT_EQ(rig.service->listing("/", {}).verifier, 1u);
    rig.clock.current += 10;
    EXPECT_EQ(rig.service->listing("/", {}).verifier, 2u);
}

TEST(CloudNamespaceService, AFailedSecondPageChangesNeitherCacheNorVerifier) {
    NamespaceServiceRig rig;
    rig.fake.server().script("GET", "/drive/v3/files",
                             {rig.page({{"old", false}}), rig.page({{"new", false}}, "c1"),
                              FakeHTTPAnswer(400, {}, "{}"), rig.page({{"newer", false}})});
    EXPECT_EQ(rig.service->listing("/", {}).verifier, 2u);
    rig.clock.current += 20;
    EXPECT_THROW(rig.service->listing("/", {}), CloudAccessError);
    // The expired entry stays expired: the next listing starts from the first page again.
    const auto again = rig.service->listing("/", {});
    EXPECT_EQ(again.verifier, 3u);
    EXPECT_EQ(rig.names(again), std::vector<std::string>{"newer"});
    const auto requests = rig.fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].target.find("pageToken"), std::string::npos);
}

TEST(CloudNamespaceService, ReadsAtTheListedRevisionAndRefusesFilesWithout) {
    NamespaceServiceRig rig;
    rig.fake.addFile("f1", FakeCloudProvider::File{"0123456789", "7"});
    const CloudBytes bytes = rig.service->read("f1", "7", 10, 2, 5, {});
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "23456");
    for (const std::optional<std::string>& revision : {std::optional<std::string>(""), std::optional<std::string>()}) {
        const size_t seen = rig.fake.requests().size();
        try {
            rig.service->read("f1", revision, 10, 0, 1, {});
            ADD_FAILURE() << "a file without revision was read";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.errorCode(), ESTALE);
        }
        EXPECT_EQ(rig.fake.requests().size(), seen);
    }
}

// Pages that hand back the cursor they were asked with.
class EchoingCursorClient final : public testing::UnavailableCloudClient {
public:
    CloudProviderItemPage cloudItems(const std::string&, const std::optional<std::string>&, std::stop_token) override {
        ++pages;
        return {{CloudProviderItem{"x", "x", "x", false, 1, "1", std::nullopt, std::nullopt, std::nullopt}},
                std::string("same")};
    }
    int pages = 0;
};

TEST(CloudNamespaceService, APageAnsweringItsOwnCursorEndsTheListing) {
    testing::RecordingCloudClock clock;
    auto client = std::make_shared<EchoingCursorClient>();
    CloudNamespaceService service(client, clock);
    try {
        service.listing("/", {});
        ADD_FAILURE() << "the listing ended";
    } catch (const CloudAccessError& error) {
        EXPECT_EQ(error, CloudAccessError::invalidHTTPResponse());
    }
    EXPECT_EQ(client->pages, 2);
}

}  // namespace
}  // namespace tessarine
