/*
 * Opens a cloud storage through the coordinator and checks what the user gets: a prompt, an alert,
 * an event, a revealed mount point or nothing. The fixture gives the coordinator scripted cloud
 * passwords, and a test sets the saved password and queues mount errors on the fake before
 * openCloud runs the request to its end. The table covers mounts tried with a saved password and
 * the two cases that fall back to the prompt. The second test covers requests answered before the
 * fake mount is called.
 */
#include <gtest/gtest.h>

#include "engine/interface/errors/storage_error.h"
#include "tests/app/ui/mount/scripted_cloud_storage_passwords.h"
#include "tests/app/ui/windows/recording_coordinator.h"

namespace tessarine::testing {
namespace {

// Returns equal values on each call, so a prompt key made from one locator finds the prompt opened
// with another.
CloudObjectLocator cloudTeamFiles() {
    CloudObjectLocator locator;
    locator.provider = CloudProviderKind::googleDrive;
    locator.accountID = "acct-7";
    locator.fileID = "file-42";
    locator.displayName = "Cloud Team.tvc";
    return locator;
}

// A coordinator whose cloud storages have a password identifier and whose
// file-provider items record the signals they get.
struct CloudCoordinatorFixture : CoordinatorFixture {
    // The hooks are moved in when a coordinator is constructed, so adding the cloud passwords
    // takes a new coordinator in the base's member.
    CloudCoordinatorFixture() {
        AppWindowCoordinator::Hooks h = hooks();
        auto passwords = std::make_shared<ScriptedCloudStoragePasswords>();
        // Reads the member when called, not when set up, so a row can still reset cloudIdentifier
        // after the fixture is built.
        passwords->identifier = [this](const CloudObjectLocator&) { return cloudIdentifier; };
        passwords->signal = [this](std::string item) -> QCoro::Task<> {
            signalled.push_back(item);
            co_return;
        };
        h.promptServices.cloud = std::move(passwords);
        coordinator = std::make_unique<AppWindowCoordinator>(*prompt.manager, std::move(h));
    }
    // Runs an event loop until the showMountPrompt task has ended, so a test can read the results
    // straight after the call.
    void openCloud(std::optional<std::string> item) {
        QCoro::waitFor(coordinator->showMountPrompt(cloudTeamFiles(), std::move(item)));
        settle();
    }
    std::optional<Uuid> cloudIdentifier = randomUuid();
    std::vector<std::string> signalled;
};

TEST(WindowCoordinatorCloud, TheOutcomesOfACloudStorageHandedToTheApplication) {
    const std::string key = AppWindowCoordinator::promptKey(cloudTeamFiles());
    struct Row {
        std::string label;
        std::optional<std::string> saved;
        // Runs before the request. Left empty, the fake's mount call keeps its default, which is a
        // success in the "mounted" row.
        std::function<void(CloudCoordinatorFixture&)> script;
        bool prompt;
        // Compared only when a prompt exists, so rows without one leave it empty.
        std::optional<std::string> note;
        bool alert;
        std::vector<std::string> events;
        std::vector<std::string> revealed;
        // Expects two things together: one forgotten identifier and a signal for the file-provider
        // item.
        bool forgotten;
    };
    // Declared before the rows because the "already mounted" script captures it by reference. Its
    // mount point is the path that row expects to be revealed.
    const MountedVolume elsewhere = mountedVolume("Cloud Team", "/cloud/Cloud Team.tvc", "/media/u/Cloud Team");
    const std::vector<Row> rows = {
        {"no saved password", std::nullopt, {}, true, std::nullopt, false, {}, {}, false},
        {"no identifier",
         "saved",
         [](CloudCoordinatorFixture& f) { f.cloudIdentifier.reset(); },
         true,
         std::nullopt,
         false,
         {},
         {},
         false},
        {"mounted", "saved", {}, false, std::nullopt, false, {storageMountedEvent().title}, {}, false},
        {"already mounted",
         "saved",
         [&](CloudCoordinatorFixture& f) {
             f.prompt.fake.mountCloudObject.pushError(MountError::alreadyMounted(elsewhere));
         },
         false,
         std::nullopt,
         false,
         {storageAlreadyMountedEvent().title},
         {"/media/u/Cloud Team"},
         false},
        {"rejected",
         "saved",
         [](CloudCoordinatorFixture& f) {
             f.prompt.fake.mountCloudObject.pushError(MountError::invalidPassword("Cloud Team"));
         },
         true,
         "The password saved for this storage no longer works.",
         false,
         {},
         {},
         true},
        {"ntfs",
         "saved",
         [](CloudCoordinatorFixture& f) {
             // A cloud storage gets an alert and an event here, while the same error for a local
             // file opens a prompt with the recovery shown.
             f.prompt.fake.mountCloudObject.pushError(MountError::ntfsWriteUnavailable("Cloud Team", "unclean"));
         },
         false,
         std::nullopt,
         true,
         {storageMountFailedEvent().title},
         {},
         false},
        {"cancelled",
         "saved",
         [](CloudCoordinatorFixture& f) { f.prompt.fake.mountCloudObject.pushError(CancellationError()); },
         false,
         std::nullopt,
         false,
         {},
         {},
         false},
        {"in progress",
         "saved",
         [](CloudCoordinatorFixture& f) {
             f.prompt.fake.mountCloudObject.pushError(MountError::mountInProgress("Cloud Team"));
         },
         false,
         std::nullopt,
         false,
         {},
         {},
         false},
    };
    for (const Row& row : rows) {
        // A new fixture per row keeps queued errors and recorded events from reaching the next
        // row.
        CloudCoordinatorFixture f;
        f.saved = row.saved;
        // Calling an empty std::function throws, so rows without a script are skipped.
        if (row.script) row.script(f);
        f.openCloud("item-9");
        MountPromptModel* model = f.coordinator->prompt(key);
        // A mismatch ends the whole test, so later rows do not run.
        ASSERT_EQ(model != nullptr, row.prompt) << row.label;
        if (model) {
            EXPECT_EQ(model->note(), row.note) << row.label;
            EXPECT_EQ(model->fileProviderItemIdentifier(), std::optional<std::string>("item-9")) << row.label;
            EXPECT_EQ(f.record.titles(), std::vector<std::string>{"Mount \u201cCloud Team.tvc\u201d"}) << row.label;
        }
        EXPECT_EQ(!f.record.alerts.empty(), row.alert) << row.label;
        EXPECT_EQ(f.record.events, row.events) << row.label;
        EXPECT_EQ(f.record.revealed, row.revealed) << row.label;
        EXPECT_EQ(f.forgotten.size(), row.forgotten ? 1u : 0u) << row.label;
        EXPECT_EQ(f.signalled, row.forgotten ? std::vector<std::string>{"item-9"} : std::vector<std::string>{})
            << row.label;
        EXPECT_EQ(f.setupLoads, 0) << row.label << ": the cloud flow does not wait for the setup";
    }
}

TEST(WindowCoordinatorCloud, AMountedCloudStorageIsRevealedAndTheLimitRefusesBeforeAnyPassword) {
    CloudCoordinatorFixture f;
    MountedVolume volume = mountedVolume("Cloud Team", "/cloud/Cloud Team.tvc", "/media/u/Cloud Team");
    // openCloud hands over a locator and no path, so the volume carries an equal locator to be
    // found by.
    volume.cloudLocator = cloudTeamFiles();
    f.prompt.manager->appendVolume(volume);
    // With a saved password at hand a mount could be tried, so the zero count below shows that the
    // reveal came first.
    f.saved = "saved";
    f.openCloud(std::nullopt);
    EXPECT_EQ(f.record.revealed, std::vector<std::string>{"/media/u/Cloud Team"});
    EXPECT_EQ(f.prompt.fake.count("mountCloudObject"), 0u);

    CloudCoordinatorFixture full;
    // Other 0 to Other 3 reach the limit of four, and none of them is the requested storage, so
    // there is nothing to reveal.
    for (int i = 0; i < 4; ++i) {
        const std::string name = "Other " + std::to_string(i);
        full.prompt.manager->appendVolume(mountedVolume(name, "/srv/other/" + name + ".tvc", "/media/u/" + name));
    }
    full.saved = "saved";
    full.openCloud(std::nullopt);
    EXPECT_EQ(full.record.alerts,
              std::vector<std::string>{errorAlertContent(MountError::mountLimitReached(4)).message.toStdString()});
    EXPECT_EQ(full.prompt.fake.count("mountCloudObject"), 0u);
    EXPECT_EQ(full.coordinator->promptCount(), 0u);
}

}  // namespace
}  // namespace tessarine::testing
