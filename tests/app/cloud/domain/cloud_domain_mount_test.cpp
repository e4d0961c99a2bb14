// The cloud domain over real FUSE mounts: the Dropbox drive of the loopback
// fake served by namespace hosts in this process below a mount root of the
// test's own, the mount table read by findmnt, the item attribute by
// getfattr and decoded by Python, and the file manager a python3-dbus
// stand-in on a private session bus.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include <QCoro/QCoroTask>

#include <nlohmann/json.hpp>

#include "app/cloud/accounts/cloud_accounts_removal.h"
#include "app/cloud/cloud_store_io.h"
#include "app/cloud/domain/cloud_domain_live.h"
#include "app/cloud/domain/live_cloud_domain_platform.h"
#include "app/records/record_items.h"
#include "app/runtime/cloud_domain_folder.h"
#include "app/ui/dialogs/workspace.h"
#include "app/volumes/system/mount_tools.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "fsextension/cloud/cloud_namespace_service.h"
#include "platform/random/random_uuid.h"
#include "tests/app/cloud/accounts/scripted_removal_services.h"
#include "tests/app/cloud/domain/in_process_namespace_hosts.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/cloudcore/records/records_test_support.h"
#include "tests/fsextension/mounted_storage.h"
#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/eventually.h"
#include "tests/support/file_manager_stand_in.h"
#include "tests/support/private_runtime_directory.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/secret_service_fixture.h"
#include "tests/support/secret_service_keychain.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using testing::FakeDropbox;

// Quotes a path for the shell commands of the oracles.
std::string quotedPath(const std::string& path) { return "'" + path + "'"; }

// The Dropbox drive with "a/b/x.tvc" and "a/y.txt", its account connected,
// a domain over it below a fresh mount root, and a record of evictions.
struct DropboxDomainScene {
    // Where the records go: a keychain of the scene's own, or the caller's.
    enum class Records { own, caller };

    explicit DropboxDomainScene(Records records = Records::own) {
        if (records == Records::own) keychain.emplace();
        fake.addAccessToken("OLD");
        fake.addFolder("/a");
        fake.addFolder("/a/b");
        fake.addEntries("/a/b", {{{".tag", "file"},
                                  {"id", "id:x"},
                                  {"name", "x.tvc"},
                                  {"path_display", "/a/b/x.tvc"},
                                  {"path_lower", "/a/b/x.tvc"},
                                  {"rev", "015a1"},
                                  {"size", 4096}}});
        fake.addEntries("/a", {{{".tag", "file"},
                                {"id", "id:y"},
                                {"name", "y.txt"},
                                {"path_display", "/a/y.txt"},
                                {"path_lower", "/a/y.txt"},
                                {"rev", "015a2"},
                                {"size", 5}}});
        storeCloudCredential(CloudProviderKind::dropbox, FakeDropbox::kAccountID, {"OLD", "r1", std::nullopt});
    }

    // The live platform over the scene, the file manager that of `workspace`.
    std::shared_ptr<const CloudDomainPlatform> platform(std::shared_ptr<Workspace> workspace = nullptr);

    std::string domainFolder() const { return cloudDomainFolder(root.path()); }
    std::string drive() const { return domainFolder() + "/Dropbox"; }

    std::optional<testing::TmpfsRecordsKeychain> keychain;
    testing::PrivateRuntimeDirectory runtime;
    FakeDropbox fake;
    testing::TemporaryFolder root{"/tmp/tessarine-domain-root-XXXXXX"};
    // The mount tools of the live system count only mounts below the mount root.
    testing::ScopedEnvironment mountRootVariable{"TESSARINE_MOUNT_ROOT", root.path().c_str()};
    testing::InProcessNamespaceHosts hosts{fake.settings()};
    std::vector<std::string> evicted;
};

// The live platform, installed whatever the edition, with the scene's account
// connected, its drives mounted by the scene's hosts and its evictions
// recorded.
class DropboxScenePlatform final : public LiveCloudDomainPlatform {
public:
    DropboxScenePlatform(DropboxDomainScene& scene, std::shared_ptr<Workspace> workspace)
        : LiveCloudDomainPlatform(std::move(workspace)), scene_(scene) {}

    bool installed() const override { return true; }
    std::vector<CloudAccountRecord> connectedAccounts() const override {
        return {{CloudProviderKind::dropbox, FakeDropbox::kAccountID, "Fake User", std::nullopt}};
    }
    std::string mount(const std::string& url, const std::string& name) const override {
        return scene_.hosts.mount(scene_.domainFolder(), url, name);
    }
    void evict(const std::string& path) const override {
        scene_.evicted.push_back(path);
        LiveCloudDomainPlatform::evict(path);
    }

private:
    DropboxDomainScene& scene_;
};

// A file manager that records the paths it is asked to show.
struct RecordingRevealWorkspace final : Workspace {
    void openFolder(const std::string&) override {}
    void revealFiles(const std::vector<std::string>& paths) override {
        shown.insert(shown.end(), paths.begin(), paths.end());
    }
    std::vector<std::string> shown;
};

std::shared_ptr<const CloudDomainPlatform> DropboxDomainScene::platform(std::shared_ptr<Workspace> workspace) {
    return std::make_shared<DropboxScenePlatform>(*this, std::move(workspace));
}

// The source findmnt gives for a mount point, empty when nothing is mounted there.
std::string mountedSource(const std::string& point) {
    std::string source = testing::run("findmnt -rn -o SOURCE --mountpoint " + quotedPath(point) + " || true");
    while (!source.empty() && source.back() == '\n') source.pop_back();
    return source;
}

// The text a task fails with, empty when it succeeds; taken inside a
// coroutine, as waiting on a failing task never returns.
QCoro::Task<std::string> failureTextOf(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        co_return std::string(error.what());
    }
    co_return std::string();
}

// Whether this build's namespace volume answers the item attribute.
bool volumeOffersItemIdentifiers(const std::string& drive) { return cloudItemIdentifierAttribute(drive).has_value(); }

TEST(CloudDomainMounts, SyncMountsTheDriveOnceInTheDomainFolder) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    DropboxDomainScene scene;
    CloudDomain domain(scene.platform());
    QCoro::waitFor(domain.sync());
    const std::string source = mountedSource(scene.drive());
    ASSERT_TRUE(source.starts_with("tessarine-cloud-volume://mount/")) << source;
    const std::optional<Uuid> volumeID = Uuid::parse(source.substr(31, 36));
    ASSERT_TRUE(volumeID) << source;
    EXPECT_EQ(loadCloudNamespaceDescriptor(*volumeID),
              (CloudNamespaceDescriptor{1, *volumeID, CloudProviderKind::dropbox, FakeDropbox::kAccountID, "Dropbox"}));
    EXPECT_EQ(testing::run("stat -c %a " + quotedPath(scene.domainFolder())), "700\n");
    EXPECT_EQ(testing::run("findmnt -rn -o OPTIONS --mountpoint " + quotedPath(scene.drive())).substr(0, 3), "ro,");
    EXPECT_EQ(testing::run("ls " + quotedPath(scene.drive() + "/a")), "b\ny.txt\n");

    QCoro::waitFor(domain.sync());
    EXPECT_EQ(scene.hosts.mounts(), 1);
    EXPECT_EQ(testing::run("findmnt -ln -o TARGET | grep -c " + quotedPath(scene.domainFolder() + "/")), "1\n");
}

TEST(CloudDomainMounts, StorageFilesOfTheDriveResolveToTheirLocators) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    DropboxDomainScene scene;
    CloudDomain domain(scene.platform());
    QCoro::waitFor(domain.sync());
    if (!volumeOffersItemIdentifiers(scene.drive())) GTEST_SKIP() << "the namespace volume offers no item attribute";
    const std::string x = scene.drive() + "/a/b/x.tvc";

    // Python decodes what getfattr reads.
    const std::string decoded = testing::run(
        "getfattr --absolute-names --only-values -n user.tessarine.item-identifier " + quotedPath(x) +
        " | python3 -c 'import sys, base64, json; t = sys.stdin.read(); assert t.startswith(\"tvm-item-v2.\"); "
        "b = t[12:]; i = json.loads(base64.urlsafe_b64decode(b + \"=\" * (-len(b) % 4))); "
        "print(i[\"fileID\"], i[\"revision\"], i[\"size\"], i[\"name\"], i[\"kind\"])'");
    EXPECT_EQ(decoded, "id:x 015a1 4096 x.tvc remoteItem\n");

    const std::optional<CloudObjectLocator> locator =
        QCoro::waitFor(domain.cloudStorageIdentity(StorageURL::fileURL(x)));
    EXPECT_EQ(locator, (CloudObjectLocator{CloudProviderKind::dropbox, FakeDropbox::kAccountID, "id:x", "x.tvc", 4096,
                                           "015a1"}));
    EXPECT_EQ(scene.evicted, std::vector<std::string>{x});

    testing::TemporaryFolder local("/tmp/tessarine-domain-local-XXXXXX");
    ::close(::open(local.file("x.tvc").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    for (const std::string& path : {scene.drive() + "/a/y.txt", scene.drive() + "/a/b", local.file("x.tvc")}) {
        EXPECT_EQ(QCoro::waitFor(domain.cloudStorageIdentity(StorageURL::fileURL(path))), std::nullopt) << path;
    }
    EXPECT_EQ(scene.evicted.size(), 1u);
}

TEST(CloudDomainMounts, RevealShowsTheFileInTheFileManager) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::FileManagerStandIn fileManager("cloud-domain-reveal");
    if (!fileManager.skipReason().empty()) GTEST_SKIP() << fileManager.skipReason();
    ASSERT_TRUE(fileManager.failure().empty()) << fileManager.failure();
    DropboxDomainScene scene;
    CloudDomain domain(scene.platform(std::make_shared<DesktopWorkspace>(fileManager.connection())));
    QCoro::waitFor(domain.sync());
    if (!volumeOffersItemIdentifiers(scene.drive())) GTEST_SKIP() << "the namespace volume offers no item attribute";
    const std::string x = scene.drive() + "/a/b/x.tvc";
    const std::string identifier = *cloudItemIdentifierAttribute(x);

    QCoro::waitFor(domain.revealItem(identifier));
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !fileManager.shownItems().empty(); }));
    EXPECT_EQ(fileManager.shownItems(), std::vector<std::string>{testing::FileManagerStandIn::uriOf(x)});
}

// Deletes a file as a Dropbox client would, through the fake's API with
// Python's HTTP client; answers the id of what was deleted.
std::string deleteOnServer(FakeDropbox& fake, const std::string& path) {
    return testing::run(
        "python3 -c 'import json, sys, urllib.request\n"
        "request = urllib.request.Request(sys.argv[1], data=json.dumps({\"path\": sys.argv[2]}).encode(),\n"
        "    headers={\"Authorization\": \"Bearer OLD\", \"Content-Type\": \"application/json\"})\n"
        "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
        "print(json.load(opener.open(request))[\"metadata\"][\"id\"])' " +
        quotedPath(fake.api().url("/2/files/delete_v2")) + " " + quotedPath(path));
}

// Waits until the path names nothing: the kernel and the volume each keep a
// listing for one listing lifetime, so a few lifetimes bound the wait.
bool vanishesWithinListingLifetimes(const std::string& path) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(4 * CloudNamespaceService::kListingLifetime);
    struct stat info {};
    while (::lstat(path.c_str(), &info) == 0 || errno != ENOENT) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
}

// "domain=… code=…" of a task's failure, empty when it succeeds.
QCoro::Task<std::string> failureDomainAndCodeOf(QCoro::Task<> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure ? errorDomainAndCode(failure) : std::string();
}

// An identifier taken while the file was listed names no item once the drive
// has listed its folder again; one wait serves every operation.
TEST(CloudDomainMounts, AFileDeletedOnTheServerIsNoSuchFileOnceTheDriveListsItsFolderAgain) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    DropboxDomainScene scene;
    const auto workspace = std::make_shared<RecordingRevealWorkspace>();
    const std::vector<std::string>& shown = workspace->shown;
    CloudDomain domain(scene.platform(workspace));
    QCoro::waitFor(domain.sync());
    if (!volumeOffersItemIdentifiers(scene.drive())) GTEST_SKIP() << "the namespace volume offers no item attribute";
    const std::string x = scene.drive() + "/a/b/x.tvc";
    const std::string identifier = *cloudItemIdentifierAttribute(x);

    ASSERT_EQ(deleteOnServer(scene.fake, "/a/b/x.tvc"), "id:x\n");
    ASSERT_TRUE(vanishesWithinListingLifetimes(x)) << x << " is still listed";

    const std::string noSuchFile = "domain=" + std::string(kCocoaErrorDomain) + " code=4";
    struct Case {
        const char* operation;
        std::function<QCoro::Task<>()> run;
    };
    const std::vector<Case> cases = {
        {"revealItem", [&] { return domain.revealItem(identifier); }},
        {"evict", [&] { return domain.evict(identifier, "tvm-clouds-v2"); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QCoro::waitFor(failureDomainAndCodeOf(c.run())), noSuchFile) << c.operation;
    }
    EXPECT_EQ(QCoro::waitFor(domain.cloudStorageIdentity(StorageURL::fileURL(x))), std::nullopt);
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(scene.evicted.empty());
    // The rest of the drive stays as the server has it.
    EXPECT_EQ(testing::run("ls " + quotedPath(scene.drive() + "/a")), "b\ny.txt\n");
    EXPECT_EQ(testing::run("ls -A " + quotedPath(scene.drive() + "/a/b")), "");
    EXPECT_TRUE(mountedSource(scene.drive()).starts_with("tessarine-cloud-volume://mount/"));
}

TEST(CloudDomainMounts, LogOutUnmountsTheDriveUnlessAFileInItIsOpen) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    testing::TestSecretService secrets;
    if (!secrets.skipReason().empty()) GTEST_SKIP() << secrets.skipReason();
    ASSERT_TRUE(secrets.failure().empty()) << secrets.failure();
    testing::SecretServiceKeychain keychain(secrets);
    DropboxDomainScene scene(DropboxDomainScene::Records::caller);
    const CloudProviderKind dropbox = CloudProviderKind::dropbox;
    CloudStoreIO::saveCredential(
        CloudStoreIO::CredentialRecord{{"OLD", "r1", std::nullopt}, dropbox, FakeDropbox::kAccountID},
        CloudAccountRecord{dropbox, FakeDropbox::kAccountID, "Fake User", std::nullopt});
    CloudDomain domain(scene.platform());
    QCoro::waitFor(domain.sync());
    const std::string source = mountedSource(scene.drive());
    ASSERT_TRUE(source.starts_with("tessarine-cloud-volume://mount/")) << source;
    const Uuid volumeID = *Uuid::parse(source.substr(31, 36));

    testing::FakeManager fixture;
    fixture.fake.listModuleMounts.setDefault([] { return listModuleMounts(MountToolContext::live()); });
    fixture.fake.unmountVolume.setDefault(
        [](std::string point, bool force) { return unmountVolume(point, force, MountToolContext::live()); });
    fixture.fake.loadCloudNamespaceDescriptor.setDefault([](Uuid id) { return loadCloudNamespaceDescriptor(id); });
    fixture.rebuild();
    testing::ScriptedAlertPresenter alerts;
    const auto services = std::make_shared<testing::ScriptedRemovalServices>(*fixture.manager, alerts);

    const int held = ::open((scene.drive() + "/a/y.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string busy = QCoro::waitFor(failureTextOf(logOutCloudProvider(dropbox, services)));
    ::close(held);
    EXPECT_NE(busy.find("A legacy cloud mount is busy."), std::string::npos) << busy;
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(mountedSource(scene.drive()), source);
    EXPECT_TRUE(loadCloudNamespaceDescriptor(volumeID).has_value());
    EXPECT_TRUE(CloudStoreIO::isConnected(dropbox));

    // The kernel holds the drive until its host has answered the file's
    // release, which follows the close: a loaded machine makes that a while.
    std::string settled;
    EXPECT_TRUE(testing::eventually(
        [&] {
            settled = QCoro::waitFor(failureTextOf(logOutCloudProvider(dropbox, services)));
            return settled.empty();
        },
        std::chrono::seconds(60)))
        << settled;
    EXPECT_EQ(mountedSource(scene.drive()), "");
    EXPECT_EQ(loadCloudNamespaceDescriptor(volumeID), std::nullopt);
    EXPECT_EQ(CloudStoreIO::loadAccount(dropbox), std::nullopt);
}

}  // namespace
}  // namespace tessarine
