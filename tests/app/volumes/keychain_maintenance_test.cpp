/*
 * Checks how the manager clears out keychain records, and the form in which JSON records are
 * stored. The purge tests fill a file-backed store, script the attached images and look at what is
 * left; a cloud mount record survives only if an attached image's proxy file names its mount. The
 * snapshot test works against a Secret Service of its own and is skipped where none can be used.
 * In each test the keychain is put in place before the manager acts, since both must see the same
 * items.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/volumes/keychain_services.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/keychain/hand_over_keychain_items.h"
#include "platform/keychain/keychain_json.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/platform/keychain/keychain_test_support.h"
#include "tests/support/scoped_keychain_value.h"
#include "tests/support/secret_service_keychain.h"

namespace tessarine {
namespace {

using testing::FakeManager;

std::vector<uint8_t> bytesOf(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A proxy file as the cloud layer writes it: the header line, the lower-case
// mount ID and a line feed, then zeros.
void writeProxyFile(const std::string& path, const Uuid& mountID) {
    std::string id = mountID.text();
    // The cast to unsigned char comes first because `tolower` is undefined for negative values.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string block = "TessarineCloudProxy/1\n" + id + "\n";
    // The header takes 22 bytes and the ID with its line feed 37, so 4037 of the 4096 bytes are
    // zeros.
    block.resize(4096, '\0');
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failed assertion here returns from this helper only; the calling test goes on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, block.data(), block.size()), ssize_t(block.size()));
    ::close(fd);
}

TEST(HandOverRecordPurge, SpentRecordsGoAndAttachedCloudMountsStay) {
    testing::VolumeTestFolder store("/dev/shm");
    testing::VolumeTestFolder proxies;
    // The second argument is the offset at which "keychain" begins in the path: for a folder path
    // of 12 characters it is 13, the slash included.
    auto items = std::make_shared<HandOverKeychainItems>(store.path() + "/keychain", store.path().size() + 1);
    ScopedKeychainValue keychain(items);

    // One record for each outcome: `attached` has a proxy file that counts, `detached` is named
    // only in a file with the wrong extension, and `unreadable` is named in no file at all.
    const Uuid attached = randomUuid(), detached = randomUuid(), unreadable = randomUuid();
    const std::string cloudMount(kCloudMountService);
    for (const Uuid& mount : {attached, detached, unreadable})
        items->write(cloudMount, mount.text(), bytesOf("{\"version\":1}"));
    items->write(cloudMount, "not a mount id", bytesOf("{}"));
    for (std::string_view service :
         {handover::kMountTokenService, kCloudMountFailureService, handover::kContainerService,
          handover::kFileCredentialService, handover::kReaderFileSourceService}) {
        items->write(service, "A", bytesOf("a"));
        items->write(service, "B", bytesOf("b"));
    }
    // Registrations are not hand-over leftovers: this record must survive the purge that empties
    // the five services above.
    items->write(handover::kRegistrationService, "R", bytesOf("kept"));

    writeProxyFile(proxies.path() + "/attached.tvmproxy", attached);
    writeProxyFile(proxies.path() + "/wrong-extension.img", detached);

    FakeManager fixture;
    // Only the first image may save a record. The second has valid content under another
    // extension, the third points to a file that does not exist, and the fourth has no path. None
    // of them may stop the purge or leave a log line.
    fixture.fake.attachedImages.pushValue(std::vector<AttachedImage>{
        {proxies.path() + "/attached.tvmproxy", "/dev/loop7", std::nullopt, true},
        {proxies.path() + "/wrong-extension.img", "/dev/loop8", std::nullopt, true},
        {proxies.path() + "/missing.tvmproxy", "/dev/loop9", std::nullopt, true},
        {std::nullopt, "/dev/loop10", std::nullopt, std::nullopt},
    });
    auto purge = fixture.manager->purgeStaleHandOverRecords();
    QCoro::waitFor(std::move(purge));

    for (std::string_view service :
         {handover::kMountTokenService, kCloudMountFailureService, handover::kContainerService,
          handover::kFileCredentialService, handover::kReaderFileSourceService}) {
        EXPECT_EQ(items->count(service), 0) << service;
    }
    // An account that names no mount goes too.
    EXPECT_EQ(items->accounts(cloudMount), std::vector<std::string>{attached.text()});
    EXPECT_EQ(items->count(handover::kRegistrationService), 1);
    EXPECT_TRUE(fixture.manager->log().isEmpty());
}

TEST(HandOverRecordPurge, NoImagesMeansNoCloudMountIsKept) {
    testing::VolumeTestFolder store("/dev/shm");
    auto items = std::make_shared<HandOverKeychainItems>(store.path() + "/keychain", store.path().size() + 1);
    ScopedKeychainValue keychain(items);
    items->write(kCloudMountService, randomUuid().text(), bytesOf("{}"));
    // No attached images are scripted, so nothing can vouch for the stored mount, valid as its ID
    // is.
    FakeManager fixture;
    auto purge = fixture.manager->purgeStaleHandOverRecords();
    QCoro::waitFor(std::move(purge));
    EXPECT_EQ(items->count(kCloudMountService), 0);
}

TEST(RestoreSnapshotClear, SavedPasswordsAndTheSnapshotLeaveTheSecretService) {
    testing::TestSecretService secrets;
    // Skipping is asked about first: a machine that cannot run the service skips the test, while a
    // service that should have started and did not fails it.
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::SecretServiceKeychain keychain(secrets);
    const auto& items = keychain.items();

    storeJSONInKeychain(kRestoreOnLaunchService, "clean-quit-snapshot",
                        nlohmann::json::array({{{"version", 1}, {"kind", "local"}}}));
    items->write(kSavedPasswordService, randomUuid().text(), bytesOf("{\"version\":1,\"password\":\"a\"}"));
    items->write(kSavedPasswordService, randomUuid().text(), bytesOf("{\"version\":1,\"password\":\"b\"}"));
    // Without these counts, the zeros after the clearing could also mean that nothing had ever
    // been stored.
    ASSERT_EQ(items->count(kSavedPasswordService), 2);
    ASSERT_EQ(items->count(kRestoreOnLaunchService), 1);

    FakeManager fixture;
    // Scripted before `start`, which reads the recent containers; the list must hold one entry now
    // for its emptiness later to mean anything.
    fixture.fake.recentContainers.pushValue(std::vector<StorageURL>{StorageURL::fileURL("/s/a.tvc")});
    fixture.manager->start(false);
    ASSERT_EQ(fixture.manager->recentContainers().size(), 1u);
    auto clear = fixture.manager->clearRestoreOnLaunchSnapshot();
    QCoro::waitFor(std::move(clear));

    EXPECT_EQ(items->count(kSavedPasswordService), 0);
    EXPECT_EQ(items->count(kRestoreOnLaunchService), 0);
    EXPECT_EQ(fixture.fake.count("clearRecents"), 1u);
    EXPECT_TRUE(fixture.manager->recentContainers().empty());
    // Another client of the service finds nothing either.
    const std::string tool = testing::findProgram("secret-tool");
    // Asks the service through a separate program, in the environment of the test's own service.
    // Where the tool is not installed this part is left out and the checks above stand alone.
    if (!tool.empty()) {
        for (std::string_view service : {kSavedPasswordService, kRestoreOnLaunchService}) {
            std::string found;
            testing::runWithEnvironment({tool, "search", "--all", "service", std::string(service)},
                                        secrets.environment(), "", &found);
            EXPECT_EQ(found, "") << service;
        }
    }
}

TEST(JSONRecords, KeysAreSortedAndNothingIsPadded) {
    testing::VolumeTestFolder store("/dev/shm");
    auto items = std::make_shared<HandOverKeychainItems>(store.path() + "/keychain", store.path().size() + 1);
    ScopedKeychainValue keychain(items);
    // The keys are out of order at both levels. `nlohmann::json` keeps object keys sorted, so
    // "alpha" comes first and "a" goes before "b", while the array keeps its order.
    nlohmann::json record = nlohmann::json::parse(R"({"zeta": 1, "alpha": {"b": true, "a": [1, 2]}, "mid": "x"})");
    storeJSONInKeychain(kCloudMountService, "ACCOUNT", record);
    KeychainResult<KeychainData> stored = items->read(kCloudMountService, "ACCOUNT");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(std::string(stored.value().begin(), stored.value().end()),
              R"({"alpha":{"a":[1,2],"b":true},"mid":"x","zeta":1})");
}

}  // namespace
}  // namespace tessarine
