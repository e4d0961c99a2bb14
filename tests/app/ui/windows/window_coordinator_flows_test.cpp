/*
 * Follows requests to open or create a storage through the early refusals, the mount with a saved
 * password and the fallback to a prompt. The fixture's counters for setup loads, identifier
 * lookups and fake calls show how far a request got, so the order of the checks is tested along
 * with the outcome. The last group covers the setup wait: callers suspend in requireStorageSetup,
 * share one window, and get true when the setup finishes or false when the window closes or their
 * stop token fires.
 */
#include <gtest/gtest.h>

#include "app/runtime/error_texts.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/policy/storage_build_policy_error.h"
#include "tests/app/ui/windows/recording_coordinator.h"

namespace tessarine::testing {
namespace {

constexpr const char* kFlowNoLongerWorks = "The password saved for this storage no longer works.";

// Expected texts come from the same function that builds the alert, so a test checks which error
// was shown and does not break when the wording changes.
std::string flowAlertText(const std::exception& error) { return errorAlertContent(error).message.toStdString(); }

// Reaches the limit with Other 0 to Other 3, whose names and paths differ from the storage the
// tests open, so no request matches one of them by accident.
void mountFour(VolumeManager& manager) {
    for (int i = 0; i < 4; ++i) {
        const std::string name = "Other " + std::to_string(i);
        manager.appendVolume(mountedVolume(name, "/srv/other/" + name + ".tvc", "/media/u/" + name));
    }
}

TEST(WindowCoordinatorFlows, TheReaderEditionRefusesANewStorageBeforeTheSetupWait) {
    CoordinatorFixture f;
    // An empty snapshot stands for a setup that is not ready. A request that got as far as the
    // wait would load it and open the setup window, so zero loads and no windows show that the
    // edition was checked first.
    f.setup = StorageSetupSnapshot{};
    f.coordinator->showNewStorage();
    CoordinatorFixture::settle();
    EXPECT_EQ(f.record.alerts, std::vector<std::string>{flowAlertText(
                                   StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition))});
    EXPECT_EQ(f.setupLoads, 0);
    EXPECT_TRUE(f.record.made.empty());
}

TEST(WindowCoordinatorFlows, FourMountedGiveTheLimitAlertButTheSameFileUnderAnotherPathIsRevealed) {
    CoordinatorFixture f;
    mountFour(*f.prompt.manager);
    f.open();
    CoordinatorFixture::settle();
    EXPECT_EQ(f.record.alerts, std::vector<std::string>{flowAlertText(MountError::mountLimitReached(4))});
    EXPECT_EQ(f.coordinator->promptCount(), 0u);
    EXPECT_EQ(f.setupLoads, 0) << "the limit is tested before the setup wait";

    // The four volumes are still mounted here, so a reveal without an alert shows that an already
    // mounted file wins over the limit. The manager does not list this path; the match comes from
    // the error that the source access reports.
    const MountedVolume elsewhere = mountedVolume("Team Files", "/mnt/share/Team Files.tvc", "/media/u/Team Files");
    f.prompt.fake.sourceAccess.pushError(MountError::alreadyMounted(elsewhere));
    // The limit alert from the first half is still recorded and would hide whether the second
    // request added one.
    f.record.alerts.clear();
    f.open();
    CoordinatorFixture::settle();
    EXPECT_TRUE(f.record.alerts.empty());
    EXPECT_EQ(f.record.revealed, std::vector<std::string>{"/media/u/Team Files"});
    EXPECT_EQ(f.coordinator->promptCount(), 0u);
}

TEST(WindowCoordinatorFlows, AStorageMountedReadOnlyGetsTheNoticeAndIsRevealed) {
    CoordinatorFixture f;
    MountedVolume volume = mountedVolume("Team Files", f.prompt.path, "/media/u/Team Files");
    volume.readOnly = true;
    f.prompt.manager->appendVolume(volume);
    // No settle follows, so the notice and the reveal have to be done by the time open() returns.
    f.open();
    EXPECT_EQ(f.prompt.fake.count("noteExistingReadOnly"), 1u);
    EXPECT_EQ(f.record.revealed, std::vector<std::string>{"/media/u/Team Files"});
    EXPECT_TRUE(f.record.made.empty());
}

TEST(WindowCoordinatorFlows, ARejectedSavedPasswordIsForgottenAndThePromptSaysSo) {
    CoordinatorFixture f;
    f.saved = "old password";
    // The rejection comes from the password check as a StorageError, while the cloud test gets it
    // as a MountError from the mount itself. Both have to end in the same note.
    f.prompt.fake.verifyPassword.pushError(StorageError::invalidPassword());
    f.open();
    CoordinatorFixture::settle();
    EXPECT_EQ(f.forgotten, std::vector<Uuid>{*f.identifier});
    MountPromptModel* model = f.coordinator->prompt(AppWindowCoordinator::promptKey(f.prompt.path));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->note(), std::optional<std::string>(kFlowNoLongerWorks));
    // The rejected password is not filled in again; the user starts from an empty field.
    EXPECT_EQ(model->password(), "");
    EXPECT_TRUE(f.record.alerts.empty());
    EXPECT_TRUE(f.record.events.empty());
    EXPECT_EQ(f.record.titles(), std::vector<std::string>{"Mount \u201cTeam Files.tvc\u201d"});
}

TEST(WindowCoordinatorFlows, TheOutcomesOfASavedPasswordMount) {
    struct Row {
        std::string label;
        std::function<void(FakeSystem&)> script;
        bool prompt;
        bool alert;
        std::vector<std::string> events;
    };
    // Kept outside the rows because a script captures it by reference and the prompt's error text
    // is compared with it after the request.
    const MountError ntfs = MountError::ntfsWriteUnavailable("Team Files", "the volume is not clean");
    const std::vector<Row> rows = {
        {"ntfs", [&](FakeSystem& s) { s.sourceAccess.pushError(ntfs); }, true, false, {}},
        {"cancelled", [](FakeSystem& s) { s.sourceAccess.pushError(CancellationError()); }, false, false, {}},
        {"in progress",
         [](FakeSystem& s) { s.sourceAccess.pushError(MountError::mountInProgress("Team Files")); },
         false,
         false,
         {}},
        {"other",
         [](FakeSystem& s) { s.sourceAccess.pushError(MountError::cannotOpen("Team Files", "broken")); },
         false,
         true,
         {"Storage could not be mounted"}},
    };
    for (const Row& row : rows) {
        CoordinatorFixture f;
        f.saved = "saved password";
        row.script(f.prompt.fake);
        f.open();
        CoordinatorFixture::settle();
        MountPromptModel* model = f.coordinator->prompt(AppWindowCoordinator::promptKey(f.prompt.path));
        // A mismatch here does not stop the test, so the ntfs checks below test the pointer again
        // before using it.
        EXPECT_EQ(model != nullptr, row.prompt) << row.label;
        EXPECT_EQ(!f.record.alerts.empty(), row.alert)
            << row.label << ": " << ::testing::PrintToString(f.record.alerts);
        EXPECT_EQ(f.record.events, row.events) << row.label;
        // None of these errors says that the password is wrong, so the saved one has to stay.
        EXPECT_TRUE(f.forgotten.empty()) << row.label;
        if (row.label == "ntfs" && model) {
            // The password was not what failed, so the prompt opens with it filled in and shows
            // the error and the recovery instead of the note about a rejected password.
            EXPECT_EQ(model->password(), "saved password");
            EXPECT_EQ(model->errorMessage(), std::optional<std::string>(storageOpenErrorText(ntfs)));
            EXPECT_TRUE(model->showsNTFSRecovery());
            EXPECT_EQ(model->note(), std::nullopt);
        }
        EXPECT_TRUE(f.prompt.manager->volumes().empty()) << row.label;
    }
}

TEST(WindowCoordinatorFlows, ASecondRequestForAnOpenPromptOnlyBringsItForward) {
    CoordinatorFixture f;
    // Opens the prompt directly, without the saved-password step, so that open() below is the
    // second request for the same key.
    f.coordinator->presentMountPrompt({StorageURL::fileURL(f.prompt.path), StorageURL::fileURL(f.prompt.path)});
    CoordinatorFixture::settle();
    ASSERT_EQ(f.record.made.size(), 1u);
    MountPromptModel* first = f.coordinator->prompt(AppWindowCoordinator::promptKey(f.prompt.path));
    first->setPassword("typed");
    f.saved = "saved";
    // On its own this rejection would put a note on a new prompt, as in the test of the rejected
    // password. Here the prompt already exists, so the typed text must survive.
    f.prompt.fake.verifyPassword.pushError(StorageError::invalidPassword());
    f.open();
    CoordinatorFixture::settle();
    EXPECT_EQ(f.record.made.size(), 1u);
    EXPECT_EQ(f.coordinator->prompt(AppWindowCoordinator::promptKey(f.prompt.path)), first);
    EXPECT_EQ(first->password(), "typed") << "the open prompt keeps its state";
    EXPECT_EQ(first->note(), std::nullopt) << "the second request's note is lost";
    // A lower bound, since the exact number of presentations does not matter; the last one has to
    // be the existing window.
    EXPECT_GE(f.record.presented.size(), 3u);
    EXPECT_EQ(f.record.presented.back(), f.record.made[0]);
}

TEST(WindowCoordinatorFlows, ACopyFromTheCloudDomainGetsItsAlertAndNothingMounts) {
    CoordinatorFixture f;
    CloudObjectLocator locator;
    locator.provider = CloudProviderKind::dropbox;
    locator.accountID = "acct";
    locator.fileID = "file-1";
    locator.displayName = "Cloud Files.tvc";
    // Makes the fixture report the local file as a copy of this cloud object, although open() is
    // given an ordinary path.
    f.cloudIdentity = locator;
    // A saved password would allow a mount, so the zero count of password checks shows that the
    // request stopped earlier.
    f.saved = "saved";
    f.open();
    CoordinatorFixture::settle();
    EXPECT_EQ(f.record.alerts,
              std::vector<std::string>{flowAlertText(CloudDocumentOpenRequiresAction("Cloud Files.tvc"))});
    EXPECT_THAT(f.record.alerts[0], ::testing::HasSubstr("\u201cCloud Files.tvc\u201d"));
    EXPECT_EQ(f.prompt.fake.count("verifyPassword"), 0u);
    EXPECT_TRUE(f.prompt.manager->volumes().empty());
    EXPECT_EQ(f.coordinator->promptCount(), 0u);
    // The key joins provider, account and file id. The display name is not part of it, so a
    // renamed file keeps its prompt.
    EXPECT_EQ(AppWindowCoordinator::promptKey(locator), "cloud:dropbox:acct:file-1");
}

TEST(WindowCoordinatorFlows, AnArchiveWhereArchivesAreUnsupportedIsRefusedFirst) {
    // The upper-case extension also checks that archives are recognised whatever the case.
    CoordinatorFixture f("/srv/storages/Photos.TVA");
    f.tvaSupported = false;
    f.open();
    EXPECT_EQ(f.record.alerts,
              std::vector<std::string>{flowAlertText(MountError::archiveNeedsFileRoute("Photos.TVA"))});
    // No identifier was looked up, so the refusal came before the saved-password step.
    EXPECT_EQ(f.identifierPaths.size(), 0u);
}

// The setup wait.

struct SetupCaller {
    std::optional<bool> result;
    QCoro::Task<> task;
};

// The coroutine keeps references to the coordinator and to out, so both have to outlive the task.
// An empty out means that the caller is still waiting.
QCoro::Task<> waitForSetup(AppWindowCoordinator& coordinator, std::optional<bool>& out, std::stop_token stop) {
    out = co_await coordinator.requireStorageSetup(stop);
}

TEST(WindowCoordinatorSetupWait, ClosingTheSetupWindowEndsEveryWaitAndOneStillRefreshing) {
    CoordinatorFixture f;
    f.setup = StorageSetupSnapshot{};
    const QUuid generation = f.coordinator->setupGeneration();
    std::optional<bool> first, second, third;
    // QCoro tasks start running at the call, so both callers are under way before the event loop
    // is pumped.
    QCoro::Task<> a = waitForSetup(*f.coordinator, first, {});
    QCoro::Task<> b = waitForSetup(*f.coordinator, second, {});
    // Wait until both are parked; closing earlier would test the refresh case instead.
    ASSERT_TRUE(pumpUntil([&] { return f.coordinator->setupWaiterCount() == 2; }));
    ASSERT_EQ(f.record.titles(), std::vector<std::string>{"Storage Setup"}) << "one window for both";
    EXPECT_EQ(f.record.popoverDismissals, 1);

    // A third caller whose refresh has not ended when the window closes.
    QCoro::Task<> c = waitForSetup(*f.coordinator, third, {});
    f.record.made[0]->close();
    // Read without pumping, so close() itself has to resume the parked callers.
    EXPECT_EQ(first, std::optional<bool>(false));
    EXPECT_EQ(second, std::optional<bool>(false));
    // A close by the user changes the generation, while a finished setup leaves it as it was.
    EXPECT_NE(f.coordinator->setupGeneration(), generation);
    // The third caller was not parked at the close, so its refresh has to end in the event loop
    // before it can answer.
    ASSERT_TRUE(pumpUntil([&] { return third.has_value(); }));
    EXPECT_EQ(third, std::optional<bool>(false));
    EXPECT_EQ(f.record.made.size(), 1u) << "the late caller does not reopen the window";
    EXPECT_EQ(f.coordinator->setupWindow(), nullptr);
}

TEST(WindowCoordinatorSetupWait, CancellingTheOnlyWaiterClosesTheWindow) {
    CoordinatorFixture f;
    f.setup = StorageSetupSnapshot{};
    std::stop_source stop;
    std::optional<bool> result;
    QCoro::Task<> a = waitForSetup(*f.coordinator, result, stop.get_token());
    // The stop request has to reach a parked waiter, and the window exists by then, so it can be
    // fetched below.
    ASSERT_TRUE(pumpUntil([&] { return f.coordinator->setupWaiterCount() == 1; }));
    RecordingWindow* window = f.record.made.at(0);
    stop.request_stop();
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, std::optional<bool>(false));
    // With its last waiter gone the window has no one to answer and closes on its own.
    EXPECT_TRUE(window->closed);
    EXPECT_EQ(f.coordinator->setupWindow(), nullptr);
}

TEST(WindowCoordinatorSetupWait, AReadySetupResumesEveryWaiterWithTrueAndKeepsTheGeneration) {
    CoordinatorFixture f;
    f.setup = StorageSetupSnapshot{};
    const QUuid generation = f.coordinator->setupGeneration();
    std::optional<bool> first, second;
    QCoro::Task<> a = waitForSetup(*f.coordinator, first, {});
    QCoro::Task<> b = waitForSetup(*f.coordinator, second, {});
    ASSERT_TRUE(pumpUntil([&] { return f.coordinator->setupWaiterCount() == 2; }));
    // Both results are set when this returns, without pumping. The window closes here as well, so
    // a closed window alone does not mean a new generation.
    f.coordinator->finishSetup(true);
    EXPECT_EQ(first, std::optional<bool>(true));
    EXPECT_EQ(second, std::optional<bool>(true));
    EXPECT_EQ(f.coordinator->setupGeneration(), generation);
    EXPECT_TRUE(f.record.made[0]->closed);
}

}  // namespace
}  // namespace tessarine::testing
