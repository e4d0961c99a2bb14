/*
 * Checks which client CloudProviderAPIFactory builds for an account, what that client shares with
 * its parts, and what it does once closed. The first test walks a table of accounts and settings,
 * then compares the transport, token source and requester of the client by identity. Two further
 * tests use fakes as witnesses that a closed client, or a standard client given Dropbox, sends no
 * request. The last one replaces the client with a recorder, to see what the upload call without a
 * date passes on.
 */
#include <gtest/gtest.h>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/cloud_provider_api_factory.h"
#include "cloudcore/providers/dropbox_api_client.h"
#include "cloudcore/standard_cloud_api_client.h"
#include "tests/support/cloud/fake_cloud_provider.h"
#include "tests/support/cloud/scripted_token_source.h"

namespace tessarine {
namespace {

using testing::FakeCloudProvider;
using testing::ScriptedTokenSource;

TEST(CloudProviderAPIFactoryTest, WhichClientServesWhichAccount) {
    const auto tokens = std::make_shared<ScriptedTokenSource>();
    // A null change leaves the settings as they are, and made tells whether a client must result.
    // Dropbox needs both an account and an app key. Google Drive needs the account but is still
    // served without a client identifier, as the two rows with cleared settings show.
    const struct {
        const char* name;
        CloudProviderKind provider;
        std::string accountID;
        std::function<void(CloudServiceSettings&)> change;
        bool made;
    } rows[] = {
        {"Dropbox", CloudProviderKind::dropbox, "dbid:1", nullptr, true},
        {"Dropbox without account", CloudProviderKind::dropbox, "", nullptr, false},
        {"Dropbox without app key", CloudProviderKind::dropbox, "dbid:1",
         [](CloudServiceSettings& s) { s.configuration.dropboxAppKey.clear(); }, false},
        {"Google", CloudProviderKind::googleDrive, "0912", nullptr, true},
        {"Google without account", CloudProviderKind::googleDrive, "", nullptr, false},
        {"Google without client identifier", CloudProviderKind::googleDrive, "0912",
         [](CloudServiceSettings& s) { s.configuration.googleClientID.clear(); }, true},
        {"OneDrive", CloudProviderKind::oneDrive, "u", nullptr, true},
        {"Box", CloudProviderKind::box, "77", nullptr, true},
        {"Box without account", CloudProviderKind::box, "", nullptr, false},
        {"Yandex", CloudProviderKind::yandexDisk, "42", nullptr, true},
        {"Yandex without account", CloudProviderKind::yandexDisk, "", nullptr, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fake is a temporary, gone after this statement. That is enough here, because the
        // test only builds clients and reads their parts, without sending a request. The settings
        // are made anew per row, so a change cannot leak into the next one.
        CloudServiceSettings settings = FakeCloudProvider(CloudProviderKind::box).settings();
        if (row.change) row.change(settings);
        const std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient();
        std::shared_ptr<CloudProviderAPI> client;
        try {
            client = CloudProviderAPIFactory::make(row.provider, row.accountID, settings, tokens, http);
        } catch (const CloudAccessError& error) {
            // A refusal may show as this error or as a null client; in both cases client is null
            // below. An error of another type is not caught and fails the test.
            EXPECT_EQ(error, CloudAccessError::notAuthenticated());
        }
        // Also catches the opposite mistake: a row that should yield a client but was refused
        // leaves client null and stops the test here.
        ASSERT_EQ(client != nullptr, row.made);
        if (!client) continue;
        EXPECT_EQ(client->provider(), row.provider);
        // Dropbox has a client class of its own without the standard client's requester and
        // mutation client, so its row is checked here and skips the rest.
        if (const auto* dropbox = dynamic_cast<DropboxAPIClient*>(client.get())) {
            EXPECT_EQ(row.provider, CloudProviderKind::dropbox);
            EXPECT_EQ(dropbox->accountID(), row.accountID);
            EXPECT_EQ(dropbox->appKey(), settings.configuration.dropboxAppKey);
            // Compares pointers: the client must hold the very transport it was given, not an
            // equal one.
            EXPECT_EQ(dropbox->http(), http);
            EXPECT_EQ(dropbox->tokens(), tokens);
            continue;
        }
        const auto* standard = dynamic_cast<StandardCloudAPIClient*>(client.get());
        ASSERT_NE(standard, nullptr);
        // One transport for the client, its requester and its mutation client; one requester for both.
        EXPECT_EQ(standard->http(), http);
        EXPECT_EQ(standard->authorized()->http(), http);
        EXPECT_EQ(standard->mutations()->http(), http);
        // One shared requester means one token source and one configuration for reads and
        // mutations alike.
        EXPECT_EQ(standard->mutations()->authorized(), standard->authorized());
        EXPECT_EQ(standard->mutations()->provider(), row.provider);
        EXPECT_EQ(standard->authorized()->provider(), row.provider);
        EXPECT_EQ(standard->authorized()->tokens(), tokens);
        // Unlike the pointers above, the configuration is compared by value.
        EXPECT_EQ(standard->authorized()->configuration(), settings.configuration);
    }
}

TEST(CloudProviderAPIFactoryTest, AClosedClientSendsNothing) {
    const auto tokens = std::make_shared<ScriptedTokenSource>();
    for (const CloudProviderKind provider :
         {CloudProviderKind::googleDrive, CloudProviderKind::oneDrive, CloudProviderKind::box,
          CloudProviderKind::yandexDisk, CloudProviderKind::dropbox}) {
        SCOPED_TRACE(std::string(cloudProviderRawValue(provider)));
        // For Dropbox the Box fake lends its settings and an address to probe.
        FakeCloudProvider fake(provider == CloudProviderKind::dropbox ? CloudProviderKind::box : provider);
        const std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient();
        const std::shared_ptr<CloudProviderAPI> client =
            CloudProviderAPIFactory::make(provider, "account", fake.settings(), tokens, http);
        client->close();
        // Closing a second time must do no harm, so callers need not track whether it has
        // happened.
        client->close();
        CloudHTTPRequest probe;
        probe.url = fake.base() + "/";
        // Probes the transport itself, past the client. Closing the client also closes the
        // transport it was given, so whoever shares that transport can no longer send either.
        EXPECT_THROW(http->data(probe, {}), CloudAccessError);
        // For the standard clients the exact error is pinned too: listing after close has to say
        // closed and not something vaguer. Dropbox is left out of this step and is held to the
        // transport check and the request count.
        if (provider != CloudProviderKind::dropbox) {
            try {
                client->cloudItems("/", std::nullopt, {});
                ADD_FAILURE() << "a closed client listed";
            } catch (const CloudAccessError& error) {
                EXPECT_EQ(error, CloudAccessError::closed());
            }
        }
        // Neither the probe nor the listing may have reached the server; an error raised after a
        // request went out would not be enough.
        EXPECT_TRUE(fake.requests().empty());
    }
}

TEST(CloudProviderAPIFactoryTest, AStandardClientForDropboxListsNothing) {
    FakeCloudProvider fake(CloudProviderKind::box);
    const std::shared_ptr<CloudHTTPClient> http = makeCloudHTTPClient();
    // Built by hand, because the factory answers Dropbox with a DropboxAPIClient and so never
    // produces this combination.
    const auto authorized = std::make_shared<CloudAuthorizedRequester>(CloudProviderKind::dropbox, fake.settings(),
                                                                       http, std::make_shared<ScriptedTokenSource>());
    StandardCloudAPIClient client(
        CloudProviderKind::dropbox, http, authorized,
        std::make_shared<StandardCloudMutationClient>(CloudProviderKind::dropbox, authorized, http));
    try {
        client.cloudItems("/", std::nullopt, {});
        ADD_FAILURE() << "listed";
    } catch (const CloudAccessError& error) {
        // The refusal comes from the client and not from an answer: the next check finds that
        // nothing was sent.
        EXPECT_EQ(error, CloudAccessError::invalidHTTPResponse());
    }
    EXPECT_TRUE(fake.requests().empty());
    client.close();
}

// Records what reaches the upload requirement.
class RecordingProviderClient final : public CloudProviderAPI {
public:
    // Two layers keep two facts apart: the outer one is empty until uploadFile has run, and the
    // inner one is empty when it ran without a date.
    std::optional<std::optional<CloudDate>> date;
    std::string name;

    using CloudProviderAPI::uploadFile;
    CloudProviderKind provider() const noexcept override { return CloudProviderKind::box; }
    // Returns an empty page. Like the other overrides the test does not use, it does no work and
    // records nothing.
    CloudProviderItemPage cloudItems(const std::string&, const std::optional<std::string>&, std::stop_token) override {
        return {};
    }
    CloudBytes cloudRead(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t,
                         std::stop_token) override {
        return {};
    }
    void cloudDownload(const std::string&, const std::string&, uint64_t, const std::filesystem::path&,
                       const CloudProgress&, const std::optional<CloudRegisterTask>&, std::stop_token) override {}
    CloudProviderItem createFolder(const std::string&, const std::string&, const std::string&,
                                   std::stop_token) override {
        return {};
    }
    // The overload with a date, to which the shorter call has to lead. It notes the date and the
    // name and returns an item with a fixed id, by which the test sees that the result is handed
    // back. The using-declaration above keeps the base class's other overloads visible, which this
    // override would otherwise hide.
    CloudProviderItem uploadFile(const std::filesystem::path&, const std::string&, const std::string& itemName,
                                 CloudConflictPolicy, const std::string&, const std::optional<CloudDate>& modified,
                                 const CloudProgress&, std::stop_token) override {
        date = modified;
        name = itemName;
        CloudProviderItem item;
        item.id = "new";
        return item;
    }
    CloudProviderItem copyItem(const CloudItemReference&, const std::string&, const std::string&, CloudConflictPolicy,
                               std::stop_token) override {
        return {};
    }
    CloudProviderItem moveItem(const CloudItemReference&, const std::optional<std::string>&,
                               const std::optional<std::string>&, std::stop_token) override {
        return {};
    }
    void deleteItem(const CloudItemReference&, std::stop_token) override {}
    void close() override {}
};

TEST(CloudProviderAPIFactoryTest, TheUploadWithoutADate) {
    RecordingProviderClient client;
    // The call goes through the base class, as a caller holding just the interface would make it.
    CloudProviderAPI& api = client;
    EXPECT_EQ(api.uploadFile("/tmp/x", "0", "a.tvc", CloudConflictPolicy::fail, "c-1", nullptr, {}).id, "new");
    // Proves that the recorder was reached, and must come before the dereference below. Without
    // it, a call that never arrived could not be told from one without a date.
    ASSERT_TRUE(client.date.has_value());
    EXPECT_EQ(*client.date, std::nullopt);
    EXPECT_EQ(client.name, "a.tvc");
}

}  // namespace
}  // namespace tessarine
