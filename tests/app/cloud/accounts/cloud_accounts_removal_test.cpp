// Disconnect and Log Out as the user invokes them: the volume manager of a
// FakeSystem whose mount tools answer from a table of the test's own, a
// scripted presenter, and the account state on a Secret Service.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/cloud/accounts/cloud_accounts_removal.h"
#include "app/cloud/cloud_store_io.h"
#include "app/volumes/mount_error.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "tests/app/cloud/accounts/scripted_removal_services.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/secret_service_keychain.h"

namespace tessarine {
namespace {

using testing::FakeManager;

// The module mounts list the legacy mounts, the unmount takes one out
// unless it is busy, and the forced unmount succeeds unless
// the mount point stays busy even then; a tool run is unexpected.
struct RemovalMountTools {
    std::vector<std::pair<std::string, std::string>> legacy;  // source, mount point
    std::vector<std::string> busyLegacy;
    std::vector<std::string> busyWhenForced;
    // Mount points of the forced attempts in call order, failed ones included.
    std::vector<std::string> forced;

    // The handlers capture this and read the vectors at each call, so a test may fill them in
    // after binding, but the object must stay at its address while the fake is in use.
    void bind(testing::FakeSystem& fake) {
        fake.unmountVolume.setDefault([this](std::string point, bool) -> std::optional<UnmountFailure> {
            // A busy point returns before the erase, so its entry stays in legacy and the next
            // listing still reports it.
            if (std::ranges::find(busyLegacy, point) != busyLegacy.end())
                return UnmountFailure{"umount: " + point + ": target is busy"};
            std::erase_if(legacy, [&](const auto& mount) { return mount.second == point; });
            return std::nullopt;
        });
        fake.unmountVolumeAndFolder.setDefault([this](std::string point, bool force) -> std::optional<UnmountFailure> {
            // An unforced call comes back as a failure with its own text, so it shows up in the
            // operation's outcome instead of passing unnoticed.
            if (!force) return UnmountFailure{"unexpected unforced unmount"};
            // Recorded before the busy check, so the list shows what was tried and not what
            // succeeded.
            forced.push_back(point);
            if (std::ranges::find(busyWhenForced, point) != busyWhenForced.end())
                return UnmountFailure{"umount: target is busy"};
            return std::nullopt;
        });
        fake.listModuleMounts.setDefault([this] {
            std::vector<ExistingFSKitMount> listed;
            for (const auto& [source, point] : legacy) listed.push_back({source, point, false});
            return listed;
        });
        fake.removeEmptyDirectory.setDefaultValue(true);
    }
};

// Path, object ID and file name all derive from name: "A" gives the path "Cloud/A", the object
// "f-A" and the file "A.tvc". Two volumes of one account therefore need different names to be
// different objects.
MountedVolume cloudVolume(CloudProviderKind provider, const std::string& account, const std::string& name,
                          const std::string& point) {
    MountedVolume volume = testing::mountedVolume(name, "Cloud/" + name, point);
    volume.cloudLocator = CloudObjectLocator{provider, account, "f-" + name, name + ".tvc", 1};
    return volume;
}

// One account of each of two providers on the test's Secret Service, and a
// manager whose busy mount points refuse the normal eject.
struct RemovalScene {
    // The eject handler captures this, and so do those of the tools, so a scene must not be copied
    // or moved once built.
    RemovalScene() {
        tools.bind(fixture.fake);
        fixture.fake.unmountAndEject.setDefault([this](StorageURL point) {
            // Thrown as a POSIX error, unlike the module tools above, which return their failure.
            // A point that is not in busy ejects without complaint.
            if (std::ranges::find(busy, point.path()) != busy.end()) throw PlatformError::posix(EBUSY);
        });
    }

    // Stores the credential and the account record under the same provider and ID. The name and
    // address must match those in kDropbox, or the comparisons of the stored state fail.
    void signIn(CloudProviderKind provider, const std::string& accountID) {
        CloudStoreIO::saveCredential(CloudStoreIO::CredentialRecord{{"t", "r", 10}, provider, accountID},
                                     CloudAccountRecord{provider, accountID, "Ann", "ann@example.org"});
    }

    // Each call makes a new services object over the same manager and presenter, so successive
    // operations in a test see each other's effects. The sign-out script captures the scene, which
    // must outlive the task.
    std::shared_ptr<CloudAccountRemovalServices> services() {
        auto services = std::make_shared<testing::ScriptedRemovalServices>(*fixture.manager, alerts);
        services->onGoogleSignOut = [this]() -> QCoro::Task<> {
            // What is stored when the sign-in library is told.
            signOutSaw.push_back(CloudStoreIO::loadAccount(CloudProviderKind::googleDrive).has_value());
            // The body awaits nothing, so this statement is what makes the lambda a coroutine that
            // returns a task.
            co_return;
        };
        return services;
    }

    // Keeps the manager's order, and the tests compare it as an ordered list.
    std::vector<std::string> mountPoints() const {
        std::vector<std::string> points;
        for (const MountedVolume& volume : fixture.manager->volumes()) points.push_back(volume.mountPoint);
        return points;
    }

    // Declared first, so it is constructed before the manager and destroyed after it.
    testing::TestSecretService secrets;
    FakeManager fixture;
    RemovalMountTools tools;
    // Read only by the normal eject. A forced eject consults tools.busyWhenForced, so a point
    // listed here alone gives way to force.
    std::vector<std::string> busy;
    testing::ScriptedAlertPresenter alerts;
    // One entry per sign-out: true if the Google account record could still be loaded at that
    // moment. Empty means that no sign-out ran.
    std::vector<bool> signOutSaw;
};

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in; inside a
// helper they would leave only the helper and the test would go on. It also declares keychain in
// the caller's scope, where it lives until the end of the enclosing block. It expands to several
// statements, so it needs a braced block.
#define REMOVAL_SCENE(scene)                                                             \
    RemovalScene scene;                                                                  \
    if (!scene.secrets.skipReason().empty()) GTEST_SKIP() << scene.secrets.skipReason(); \
    ASSERT_TRUE(scene.secrets.failure().empty()) << scene.secrets.failure();             \
    testing::SecretServiceKeychain keychain(scene.secrets)

// "ok", or the description of what the operation threw.
std::string outcomeOf(QCoro::Task<> task) {
    // The task arrives as a parameter, which a coroutine moves into its own frame. A capture would
    // live only as long as the lambda object.
    auto run = [](QCoro::Task<> running) -> QCoro::Task<std::string> {
        try {
            co_await std::move(running);
            co_return "ok";
        } catch (const std::exception& error) {
            co_return describeError(error);
        }
    };
    // QCoro::waitFor runs a Qt event loop until the coroutine finishes, so the tests can remain
    // ordinary functions.
    return QCoro::waitFor(run(std::move(task)));
}

using CloudStoreIO::AccountState;

const CloudAccountRecord kDropbox{CloudProviderKind::dropbox, "dbid:1", "Ann", "ann@example.org"};
const CloudAccountRecord kGoogle{CloudProviderKind::googleDrive, "g-1", "Ann", "ann@example.org"};

TEST(CloudAccountRemoval, WithNothingDependingDisconnectWritesTheMarkerAndLogOutDeletesWithoutAlert) {
    REMOVAL_SCENE(scene);
    const CloudProviderKind dropbox = CloudProviderKind::dropbox;

    // No account: Disconnect writes nothing.
    EXPECT_EQ(outcomeOf(disconnectCloudProvider(dropbox, scene.services())), "ok");
    // Disconnect without an account succeeds, but it must not leave a marker for a provider nobody
    // signed in to.
    EXPECT_EQ(keychain.items()->count(kCloudDisconnectedService), 0);

    scene.signIn(dropbox, "dbid:1");
    EXPECT_EQ(outcomeOf(disconnectCloudProvider(dropbox, scene.services())), "ok");
    // The account record outlives Disconnect; only the flag beside it is false now, where a
    // signed-in account has true.
    EXPECT_EQ(CloudStoreIO::loadAccountState(dropbox), (AccountState{kDropbox, false}));
    EXPECT_EQ(keychain.items()->count(kCloudCredentialService), 1) << "the credential stays";

    // Log Out starts from the disconnected state here, so besides the credential and the account
    // it has to clear the marker that Disconnect left. The loop below checks all three services.
    EXPECT_EQ(outcomeOf(logOutCloudProvider(dropbox, scene.services())), "ok");
    EXPECT_EQ(CloudStoreIO::loadAccountState(dropbox), (AccountState{std::nullopt, false}));
    for (std::string_view service : {kCloudCredentialService, kCloudAccountService, kCloudDisconnectedService})
        EXPECT_EQ(keychain.items()->count(service), 0) << service;

    EXPECT_TRUE(scene.alerts.shown.empty());
    EXPECT_EQ(scene.fixture.fake.count("unmountAndEject"), 0u);
    EXPECT_TRUE(scene.signOutSaw.empty()) << "only Google's Log Out signs out";
    EXPECT_TRUE(scene.fixture.manager->cloudProvidersBeingRemoved().empty());
}

TEST(CloudAccountRemoval, VolumesOfEveryAccountOfTheProviderGoAndOthersStay) {
    REMOVAL_SCENE(scene);
    scene.signIn(CloudProviderKind::box, "b-1");
    VolumeManager& manager = *scene.fixture.manager;
    // C has the account ID b-1 but belongs to Dropbox, so matching on the ID alone would eject it
    // wrongly. B belongs to an account that was never signed in and must go all the same. L has no
    // cloud locator.
    for (const MountedVolume& volume : {cloudVolume(CloudProviderKind::box, "b-1", "A", "/media/u/A"),
                                        cloudVolume(CloudProviderKind::dropbox, "b-1", "C", "/media/u/C"),
                                        cloudVolume(CloudProviderKind::box, "b-2", "B", "/media/u/B"),
                                        testing::mountedVolume("L", "/srv/l.tvc", "/media/u/L")})
        manager.appendVolume(volume);

    EXPECT_EQ(outcomeOf(disconnectCloudProvider(CloudProviderKind::box, scene.services())), "ok");
    EXPECT_EQ(scene.mountPoints(), (std::vector<std::string>{"/media/u/C", "/media/u/L"}));
    EXPECT_FALSE(CloudStoreIO::isConnected(CloudProviderKind::box));
    EXPECT_TRUE(scene.alerts.shown.empty());
}

TEST(CloudAccountRemoval, BusyVolumesAskAndCancelLeavesTheRecordsAndEndsTheRemoval) {
    REMOVAL_SCENE(scene);
    scene.signIn(CloudProviderKind::dropbox, "dbid:1");
    VolumeManager& manager = *scene.fixture.manager;
    const MountedVolume a = cloudVolume(CloudProviderKind::dropbox, "dbid:1", "Vault A", "/media/u/Vault A");
    const MountedVolume free = cloudVolume(CloudProviderKind::dropbox, "dbid:1", "Free", "/media/u/Free");
    // Belongs to a second account with no stored record, yet it must appear in the same alert,
    // because a removal covers the whole provider.
    const MountedVolume b = cloudVolume(CloudProviderKind::dropbox, "dbid:2", "Vault B", "/media/u/Vault B");
    for (const MountedVolume& volume : {a, free, b}) manager.appendVolume(volume);
    scene.busy = {a.mountPoint, b.mountPoint};

    struct Case {
        const char* name;
        bool logOut;
        // The operation's name as it stands inside the alert's sentence; the buttons carry it in
        // title case.
        const char* lowerTitle;
        const char* cancel;
        const char* force;
    };
    const Case cases[] = {
        {"disconnect", false, "disconnect", "Cancel Disconnect", "Force Eject and Disconnect"},
        {"log out", true, "log out", "Cancel Log Out", "Force Eject and Log Out"},
    };
    // Both operations run on one scene. That works because a cancelled removal leaves the records
    // and the busy volumes as they were; only Free is missing in the second pass.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Without this the second pass would count two alerts and look at the first one again.
        scene.alerts.shown.clear();
        scene.alerts.responses = {kAlertFirstButtonResponse};
        QCoro::Task<> removal = test.logOut ? logOutCloudProvider(CloudProviderKind::dropbox, scene.services())
                                            : disconnectCloudProvider(CloudProviderKind::dropbox, scene.services());
        // Cancelling is not an error: the operation returns normally and the caller gets no
        // exception.
        EXPECT_EQ(outcomeOf(std::move(removal)), "ok");

        // An assertion that ends the test, since the next line indexes the list.
        ASSERT_EQ(scene.alerts.shown.size(), 1u);
        const AlertContent& alert = scene.alerts.shown[0];
        EXPECT_EQ(alert.style, AlertContent::Style::warning);
        EXPECT_EQ(alert.message.toStdString(), "Some encrypted volumes are busy");
        // Free is not listed, as it was ejected without trouble. The bullets follow the order in
        // which the volumes were appended.
        EXPECT_EQ(alert.informativeText.toStdString(),
                  std::string("Cannot complete ") + test.lowerTitle +
                      " for Dropbox while these volumes are in use:\n\n"
                      "\u2022 Vault A \u2014 /media/u/Vault A\n"
                      "\u2022 Vault B \u2014 /media/u/Vault B\n\n"
                      "Close their files, or explicitly force eject them. Force eject may interrupt another "
                      "application.");
        // The cancel button comes first, so the first response means cancel and the second means
        // force, which the next test depends on.
        EXPECT_EQ(alert.buttons, (std::vector<AlertButton>{{QString::fromUtf8(test.cancel), true, true, false},
                                                           {QString::fromUtf8(test.force), false, false, true}}));
        EXPECT_FALSE(alert.accessory.has_value());

        EXPECT_EQ(CloudStoreIO::loadAccountState(CloudProviderKind::dropbox), (AccountState{kDropbox, true}));
        // A mark left behind would make the second pass fail with the message that Dropbox is
        // being disconnected, as in the refusal cases below.
        EXPECT_TRUE(manager.cloudProvidersBeingRemoved().empty());
        EXPECT_TRUE(scene.tools.forced.empty());
        // The free one went with the first attempt; the busy ones stay.
        EXPECT_EQ(scene.mountPoints(), (std::vector<std::string>{a.mountPoint, b.mountPoint}));
    }
}

TEST(CloudAccountRemoval, ForceEjectsWithForceAndStillBusyReachesTheCaller) {
    struct Case {
        const char* name;
        bool stillBusy;
        std::string outcome;
        std::vector<std::string> left;
        AccountState stored;
    };
    // In the second case both volumes refuse the normal eject, the user chooses force, A goes and
    // B stays. The operation then throws naming B alone, and the account remains stored and
    // connected although A is already gone.
    const Case cases[] = {
        {"forced eject succeeds", false, "ok", {}, {std::nullopt, false}},
        {"one stays busy",
         true,
         "Dropbox is still used by mounted encrypted storage: Vault B.",
         {"/media/u/B"},
         {kDropbox, true}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a scene of its own, as the first one deletes the account and ejects the
        // volumes.
        REMOVAL_SCENE(scene);
        scene.signIn(CloudProviderKind::dropbox, "dbid:1");
        VolumeManager& manager = *scene.fixture.manager;
        manager.appendVolume(cloudVolume(CloudProviderKind::dropbox, "dbid:1", "Vault A", "/media/u/A"));
        manager.appendVolume(cloudVolume(CloudProviderKind::dropbox, "dbid:1", "Vault B", "/media/u/B"));
        scene.busy = {"/media/u/A", "/media/u/B"};
        if (test.stillBusy) scene.tools.busyWhenForced = {"/media/u/B"};
        scene.alerts.responses = {kAlertSecondButtonResponse};

        EXPECT_EQ(outcomeOf(logOutCloudProvider(CloudProviderKind::dropbox, scene.services())), test.outcome);
        // A volume that resists force ends the operation with an error; the user is not asked a
        // second time.
        EXPECT_EQ(scene.alerts.shown.size(), 1u);
        // The same list in both cases: the attempt on B is recorded even when it fails.
        EXPECT_EQ(scene.tools.forced, (std::vector<std::string>{"/media/u/A", "/media/u/B"}));
        EXPECT_EQ(scene.mountPoints(), test.left);
        EXPECT_EQ(CloudStoreIO::loadAccountState(CloudProviderKind::dropbox), test.stored);
        // The mark is cleared on the throwing path too, so the user can try again.
        EXPECT_TRUE(manager.cloudProvidersBeingRemoved().empty());
    }
}

TEST(CloudAccountRemoval, OnlyGoogleLogOutSignsOutAndBeforeTheRecordsGo) {
    REMOVAL_SCENE(scene);
    scene.signIn(CloudProviderKind::googleDrive, "g-1");
    scene.signIn(CloudProviderKind::dropbox, "dbid:1");

    EXPECT_EQ(outcomeOf(logOutCloudProvider(CloudProviderKind::dropbox, scene.services())), "ok");
    EXPECT_TRUE(scene.signOutSaw.empty());
    EXPECT_EQ(outcomeOf(disconnectCloudProvider(CloudProviderKind::googleDrive, scene.services())), "ok");
    EXPECT_TRUE(scene.signOutSaw.empty()) << "Disconnect keeps the sign-in";
    // The account is already disconnected at this point, and Log Out must still reach the sign-in
    // library.
    EXPECT_EQ(outcomeOf(logOutCloudProvider(CloudProviderKind::googleDrive, scene.services())), "ok");
    // A single true says two things: the sign-out ran once, and the account record still existed
    // then. Deleting the records first would give false.
    EXPECT_EQ(scene.signOutSaw, std::vector<bool>{true});
    EXPECT_EQ(CloudStoreIO::loadAccountState(CloudProviderKind::googleDrive), (AccountState{std::nullopt, false}));
}

TEST(CloudAccountRemoval, RefusalsEjectNothingAndChangeNoRecord) {
    struct Case {
        const char* name;
        // Sets up the obstacle once the account is stored and volume A is mounted.
        std::function<void(RemovalScene&)> arrange;
        std::string outcome;
        std::vector<std::string> left;
        // True only where arrange itself placed the mark, which a refused operation must not take
        // away.
        bool stillRemoving;
    };
    // The mount in progress is of object f-9, not of the mounted f-A, so any object of the
    // provider blocks a removal. In the last case A has already been ejected when the legacy mount
    // refuses, hence the empty list, while the records are still untouched.
    const Case cases[] = {
        {"a cloud mount of the provider in progress",
         [](RemovalScene& scene) { scene.fixture.manager->beginMounting("cloud:dropbox:dbid:1:f-9", "Vault"); },
         "\u201cDropbox\u201d is being mounted.",
         {"/media/u/A"},
         false},
        {"a removal of it under way",
         [](RemovalScene& scene) { scene.fixture.manager->beginCloudProviderRemoval(CloudProviderKind::dropbox); },
         "Dropbox is being disconnected. Wait for that operation to finish.",
         {"/media/u/A"},
         true},
        {"a legacy mount of it stays",
         [](RemovalScene& scene) {
             // The same point stands in both lists, so its unmount fails and the entry is there
             // again for the second operation.
             scene.tools.legacy = {
                 {"tessarine-cloud-volume://mount/11111111-2222-4333-8444-555555555555", "/media/u/Dropbox"}};
             scene.tools.busyLegacy = {"/media/u/Dropbox"};
         },
         "\u201cDropbox\u201d could not be ejected. A legacy cloud mount is busy. Close files opened from it and try "
         "again.",
         {},
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        REMOVAL_SCENE(scene);
        scene.signIn(CloudProviderKind::dropbox, "dbid:1");
        scene.fixture.manager->appendVolume(cloudVolume(CloudProviderKind::dropbox, "dbid:1", "A", "/media/u/A"));
        test.arrange(scene);
        // Disconnect is refused first and Log Out then meets the same obstacle, so the first
        // refusal must change nothing that the second depends on. Both give the same text, even
        // the one that speaks of disconnecting.
        for (bool logOut : {false, true}) {
            QCoro::Task<> removal = logOut ? logOutCloudProvider(CloudProviderKind::dropbox, scene.services())
                                           : disconnectCloudProvider(CloudProviderKind::dropbox, scene.services());
            EXPECT_EQ(outcomeOf(std::move(removal)), test.outcome);
        }
        EXPECT_EQ(scene.mountPoints(), test.left);
        EXPECT_EQ(CloudStoreIO::loadAccountState(CloudProviderKind::dropbox), (AccountState{kDropbox, true}));
        EXPECT_EQ(scene.fixture.manager->cloudProvidersBeingRemoved().contains(CloudProviderKind::dropbox),
                  test.stillRemoving)
            << "only the removal already under way keeps its mark";
        // A refusal reaches the caller as an error and never as a question to the user.
        EXPECT_TRUE(scene.alerts.shown.empty());
    }
}

// Builds the alert directly, without a scene, so it runs even where the Secret Service tests are
// skipped.
TEST(CloudAccountRemoval, OneBusyVolumeIsNamedInTheSingular) {
    const MountedVolume a = cloudVolume(CloudProviderKind::yandexDisk, "y", "Y", "/media/u/Y");
    // The title "Log Out" appears in lower case in the sentence, and the failure's own text "busy"
    // is not shown. Only the heading turns singular; the body keeps "these volumes".
    const AlertContent alert = makeCloudBusyVolumesAlert({{a, "busy"}}, CloudProviderKind::yandexDisk, "Log Out");
    EXPECT_EQ(alert.message.toStdString(), "An encrypted volume is busy");
    EXPECT_EQ(alert.informativeText.toStdString(),
              "Cannot complete log out for Yandex Disk while these volumes are in use:\n\n\u2022 Y \u2014 /media/u/Y"
              "\n\nClose their files, or explicitly force eject them. Force eject may interrupt another application.");
}

}  // namespace
}  // namespace tessarine
