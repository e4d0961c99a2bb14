// The cloud account state on a Secret Service of the test's own: the three
// states, the marker's read failures, the credential's bytes, Log Out and the
// full removal, and where the account record lives.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "app/cloud/cloud_store_io.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "tests/platform/keychain/keychain_test_support.h"
#include "tests/support/secret_service_keychain.h"

namespace tessarine {
namespace {

using testing::keychainBytes;
using testing::keychainText;

// The Secret Service with hand-over items in a tmpfs folder the test sees.
struct StoreScene {
    // The second argument is the offset at which "keychain" begins in the first: the folder path
    // has 37 characters, the slash follows, and the offset is 38.
    StoreScene()
        : handOverFolder("/dev/shm/tessarine-cloud-store-XXXXXX"),
          handOver(std::make_shared<HandOverKeychainItems>(handOverFolder.path() + "/keychain",
                                                           handOverFolder.path().size() + 1)) {}

    testing::TestSecretService secrets;
    // Must stay above handOver: members are initialised in declaration order, and handOver's
    // initialiser reads this folder's path.
    testing::TemporaryFolder handOverFolder;
    std::shared_ptr<HandOverKeychainItems> handOver;
};

// A macro rather than a function because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in, which has to be the test itself. It also declares keychain in the test's scope, after
// the scene it refers to, so keychain is destroyed first. The last statement has no semicolon; the
// caller supplies it.
#define CLOUD_STORE_SCENE(scene)                                                         \
    StoreScene scene;                                                                    \
    if (!scene.secrets.skipReason().empty()) GTEST_SKIP() << scene.secrets.skipReason(); \
    ASSERT_TRUE(scene.secrets.failure().empty()) << scene.secrets.failure();             \
    testing::SecretServiceKeychain keychain(scene.secrets, scene.handOver)

const CloudAccountRecord kDropboxAccount{CloudProviderKind::dropbox, "dbid:1", "Ann", "ann@example.org"};

// Both tokens are derived from the account ID, so sign-ins of different accounts never share
// bytes: "dbid:1" gives "t-dbid:1" and "r-dbid:1".
CloudStoreIO::CredentialRecord dropboxSignIn(const std::string& accountID) {
    return {CloudOAuthCredential{"t-" + accountID, "r-" + accountID, 100.5}, CloudProviderKind::dropbox, accountID};
}

TEST(CloudStoreIO, SignedOutConnectedAndDisconnected) {
    CLOUD_STORE_SCENE(scene);
    using CloudStoreIO::AccountState;
    const CloudProviderKind dropbox = CloudProviderKind::dropbox;
    // The second value says whether the provider is connected, not whether a marker exists:
    // without an account it is false although there is no marker either.
    EXPECT_EQ(CloudStoreIO::loadAccountState(dropbox), (AccountState{std::nullopt, false}));
    CloudStoreIO::markDisconnected(dropbox);  // no account: no marker
    EXPECT_FALSE(keychain.items()->exists(kCloudDisconnectedService, "dropbox").value());

    CloudStoreIO::saveCredential(dropboxSignIn("dbid:1"), kDropboxAccount);
    EXPECT_EQ(CloudStoreIO::loadAccountState(dropbox), (AccountState{kDropboxAccount, true}));
    CloudStoreIO::markDisconnected(dropbox);
    // Disconnecting keeps the account record and changes just the connected flag.
    EXPECT_EQ(CloudStoreIO::loadAccountState(dropbox), (AccountState{kDropboxAccount, false}));
    // A later sign-in keeps the provider disconnected until the marker is cleared.
    CloudStoreIO::saveCredential(dropboxSignIn("dbid:1"), kDropboxAccount);
    EXPECT_FALSE(CloudStoreIO::isConnected(dropbox));
    CloudStoreIO::clearDisconnected(dropbox);
    EXPECT_TRUE(CloudStoreIO::isConnected(dropbox));

    // A marker of any content disconnects.
    keychain.items()->write(kCloudDisconnectedService, "dropbox", keychainBytes("anything"));
    EXPECT_FALSE(CloudStoreIO::isConnected(dropbox));

    // Records that are no account of the provider.
    keychain.items()->write(kCloudAccountService, "box",
                            keychainBytes(R"({"accountID":"b","displayName":"B","provider":"oneDrive"})"));
    keychain.items()->write(kCloudAccountService, "oneDrive", keychainBytes("not json"));
    // The box item parses but names oneDrive as its provider, and the oneDrive item does not
    // parse. Both read as no account instead of raising an error, so markDisconnected has nothing
    // to mark.
    for (CloudProviderKind provider : {CloudProviderKind::box, CloudProviderKind::oneDrive}) {
        EXPECT_EQ(CloudStoreIO::loadAccountState(provider), (AccountState{std::nullopt, false}));
        CloudStoreIO::markDisconnected(provider);
    }
    // The one marker left is Dropbox's, written above as "anything"; the two calls in the loop
    // added none.
    EXPECT_EQ(keychain.items()->count(kCloudDisconnectedService), 1);

    // The background variants answer the same.
    EXPECT_EQ(QCoro::waitFor(CloudStoreIO::loadAccountStateInBackground(dropbox)),
              (AccountState{kDropboxAccount, false}));
    // The account is still answered while its provider is disconnected, as the marker does not
    // hide the record.
    EXPECT_EQ(QCoro::waitFor(CloudStoreIO::loadAccountInBackground(dropbox)), kDropboxAccount);
}

// Reads of the marker fail with a status other than absence.
class FailingMarkerItems final : public KeychainItems {
public:
    explicit FailingMarkerItems(std::shared_ptr<KeychainItems> inner) : inner_(std::move(inner)) {}
    void write(std::string_view s, std::string_view a, std::span<const uint8_t> d) override { inner_->write(s, a, d); }
    KeychainResult<KeychainData> read(std::string_view s, std::string_view a) override {
        // Only read fails, and only for the marker's service. Account reads still succeed, and
        // exists still reports the marker, so the failure under test is that of reading its bytes.
        if (s == kCloudDisconnectedService) return KeychainError(KeychainError::interactionNotAllowed);
        return inner_->read(s, a);
    }
    void remove(std::string_view s, std::optional<std::string_view> a) override { inner_->remove(s, a); }
    int count(std::string_view s) override { return inner_->count(s); }
    std::vector<std::string> accounts(std::string_view s) override { return inner_->accounts(s); }
    KeychainResult<bool> exists(std::string_view s, std::string_view a) override { return inner_->exists(s, a); }
    void add(std::string_view s, std::string_view a, std::span<const uint8_t> d) override { inner_->add(s, a, d); }
    KeychainResult<KeychainData> consume(std::string_view s, std::string_view a, const Accept& accept) override {
        return inner_->consume(s, a, accept);
    }

private:
    std::shared_ptr<KeychainItems> inner_;
};

TEST(CloudStoreIO, AMarkerThatCannotBeReadDoesNotDisconnect) {
    CLOUD_STORE_SCENE(scene);
    // No credential is stored: an account record is enough for a provider to count as connected.
    CloudStoreIO::saveCredential(std::nullopt, kDropboxAccount);
    // The marker is really there before reads start to fail, so a connected answer below can come
    // only from the failed read, not from a missing marker.
    CloudStoreIO::markDisconnected(CloudProviderKind::dropbox);
    // Wraps the items already in use, so the account record written above stays readable through
    // it.
    ScopedKeychainValue failing(std::make_shared<FailingMarkerItems>(keychain.items()));
    EXPECT_TRUE(CloudStoreIO::isConnected(CloudProviderKind::dropbox));
}

TEST(CloudStoreIO, CredentialBytesAndWhereTheRecordsLive) {
    CLOUD_STORE_SCENE(scene);
    const auto& items = keychain.items();
    // Neither a refresh token nor an expiry is given; absent fields are left out of the JSON, not
    // written as null.
    CloudStoreIO::saveCredential(CloudStoreIO::CredentialRecord{CloudOAuthCredential{"t", std::nullopt, std::nullopt},
                                                                CloudProviderKind::box, "b1"},
                                 std::nullopt);
    // The item is named by provider and account ID joined with a colon.
    EXPECT_EQ(keychainText(items->read(kCloudCredentialService, "box:b1").value()), R"({"accessToken":"t"})");
    // The same provider and account ID, so this replaces the bytes under "box:b1". The expected
    // text fixes the format byte for byte: keys in alphabetical order and the slash escaped, "a/b"
    // becoming "a\/b".
    CloudStoreIO::saveCredential(
        CloudStoreIO::CredentialRecord{CloudOAuthCredential{"a/b", "r", 1.5}, CloudProviderKind::box, "b1"},
        CloudAccountRecord{CloudProviderKind::box, "b1", "Bo/x", std::nullopt});
    EXPECT_EQ(keychainText(items->read(kCloudCredentialService, "box:b1").value()),
              R"({"accessToken":"a\/b","expiresAt":1.5,"refreshToken":"r"})");

    // The account record is a lasting secret: the Secret Service holds it, the tmpfs store does not.
    if (testing::findProgram("secret-tool").empty()) GTEST_SKIP() << "secret-tool is not installed";
    std::string looked;
    // A separate process does the lookup, with the environment of the test's own service, so the
    // answer does not depend on this program's keychain code.
    ASSERT_EQ(testing::runWithEnvironment({testing::findProgram("secret-tool"), "lookup", "service",
                                           std::string(kCloudAccountService), "account", "box"},
                                          scene.secrets.environment(), "", &looked),
              0);
    EXPECT_EQ(looked, R"({"accountID":"b1","displayName":"Bo\/x","provider":"box"})");
    // The credential is checked along with the account record: both were written above, and
    // neither may turn up in the hand-over store.
    for (std::string_view service : {kCloudAccountService, kCloudCredentialService, kCloudDisconnectedService})
        EXPECT_EQ(scene.handOver->count(service), 0) << service;
}

TEST(CloudStoreIO, LogOutAndRemoveAllLeaveNoCredentialBehind) {
    CLOUD_STORE_SCENE(scene);
    const auto& items = keychain.items();
    // Two account IDs of Dropbox over time, one of Box.
    CloudStoreIO::saveCredential(dropboxSignIn("dbid:old"), std::nullopt);
    CloudStoreIO::saveCredential(dropboxSignIn("dbid:1"), kDropboxAccount);
    CloudStoreIO::markDisconnected(CloudProviderKind::dropbox);
    CloudStoreIO::saveCredential(
        CloudStoreIO::CredentialRecord{CloudOAuthCredential{"t", "r", std::nullopt}, CloudProviderKind::box, "b1"},
        CloudAccountRecord{CloudProviderKind::box, "b1", "Bo", std::nullopt});
    // The name starts with "dropbox" but not with "dropbox:", so it survives only if the match
    // includes the colon.
    items->write(kCloudCredentialService, "dropboxer:x", keychainBytes("{}"));  // another provider's prefix

    // waitFor runs the event loop until the task has finished, so the reads below see the final
    // state.
    QCoro::waitFor(CloudStoreIO::removeProviderInBackground(CloudProviderKind::dropbox));
    std::vector<std::string> credentials = items->accounts(kCloudCredentialService);
    // Sorted so that the comparison does not depend on the order in which accounts lists the
    // names.
    std::sort(credentials.begin(), credentials.end());
    EXPECT_EQ(credentials, (std::vector<std::string>{"box:b1", "dropboxer:x"}));
    EXPECT_FALSE(items->exists(kCloudAccountService, "dropbox").value());
    EXPECT_FALSE(items->exists(kCloudDisconnectedService, "dropbox").value());
    // Logging out of Dropbox leaves Box's account record in place and adds no marker for Box.
    EXPECT_TRUE(CloudStoreIO::isConnected(CloudProviderKind::box));

    // No provider has this name, so a removal that went provider by provider would leave this
    // marker and the account below behind; the zero counts need whole services emptied.
    items->write(kCloudDisconnectedService, "no-provider", keychainBytes("\x01"));
    items->write(kCloudAccountService, "no-provider", keychainBytes("{}"));
    QCoro::waitFor(CloudStoreIO::removeAllInBackground());
    for (std::string_view service : {kCloudAccountService, kCloudCredentialService, kCloudDisconnectedService})
        EXPECT_EQ(items->count(service), 0) << service;
}

}  // namespace
}  // namespace tessarine
