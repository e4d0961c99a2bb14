// The file manager's actions: selections, their refusals, and what an
// accepted one starts.

#include <gtest/gtest.h>

#include "tests/app/application/recording_application_parts.h"

namespace tessarine {
namespace {

using testing::ApplicationFixture;

// Checks how a file manager's selection is refused or accepted, first in singleStorageURL alone
// and then through a controller made by ApplicationFixture. performService answers the refusal's
// text, or nothing when it accepts. What an accepted action starts is read after settle() from the
// fixture's journal and its volume log. The tests that read the journal settle the launch and
// clear it first, so that only the actions' own entries are compared.
constexpr const char* kInvalidSelection = "Select one .tva archive or .tvc container.";
constexpr const char* kSelectOne = "Select one storage.";
constexpr const char* kUnavailable =
    "The storage file operation could not be started. Finish any operation in progress and try again.";

// The count and the kind of file are refused differently: none or two answer selectOneStorage, a
// single unsuitable one answers invalidSelection. A name that is nothing but the extension, as in
// /s/.tvc, is unsuitable, and so is an https URL although its path ends in .tvc.
TEST(FinderServicesTest, SingleStorageURLWantsOneStorageFileInAnyCase) {
    const auto url = [](const char* path) { return StorageURL::fileURL(path); };
    EXPECT_EQ(std::get<StorageURL>(singleStorageURL({url("/s/a.TVC")})), url("/s/a.TVC"));
    EXPECT_EQ(std::get<StorageURL>(singleStorageURL({url("/s/a.tva")})), url("/s/a.tva"));
    EXPECT_EQ(std::get<FinderServiceError>(singleStorageURL({})), FinderServiceError::selectOneStorage);
    EXPECT_EQ(std::get<FinderServiceError>(singleStorageURL({url("/s/a.tvc"), url("/s/b.tvc")})),
              FinderServiceError::selectOneStorage);
    EXPECT_EQ(std::get<FinderServiceError>(singleStorageURL({url("/s/a.zip")})), FinderServiceError::invalidSelection);
    EXPECT_EQ(std::get<FinderServiceError>(singleStorageURL({url("/s/.tvc")})), FinderServiceError::invalidSelection);
    EXPECT_EQ(std::get<FinderServiceError>(singleStorageURL({*StorageURL::parse("https://h/a.tvc")})),
              FinderServiceError::invalidSelection);
}

TEST(FinderServicesTest, SelectionsAnswerEachActionsText) {
    struct Row {
        std::string selector;
        std::string userData;
        std::vector<std::string> paths;
        // Empty means that the action is accepted.
        std::optional<std::string> refusal;
    };
    // Mounting answers the same text for a wrong count and a wrong type, while the other actions
    // tell the two apart. The user data names the file operation and must match exactly: "rename"
    // is accepted, "Rename" and an empty name are unavailable. In the last row the operation is
    // known, so its refusal comes from the count of two.
    const std::vector<Row> rows = {
        {kMountServiceSelector, "", {"/s/a.tvc", "/s/b.tvc"}, kInvalidSelection},
        {kMountServiceSelector, "", {}, kInvalidSelection},
        {kMountServiceSelector, "", {"/s/a.txt"}, kInvalidSelection},
        {kMountServiceSelector, "", {"/s/a.TVC"}, std::nullopt},
        {kAddToSavedStoragesServiceSelector, "", {"/s/a.tvc", "/s/b.tvc"}, kSelectOne},
        {kAddToSavedStoragesServiceSelector, "", {"/s/a.txt"}, kInvalidSelection},
        {kChangePasswordServiceSelector, "", {}, kSelectOne},
        {kChangePasswordServiceSelector, "", {"/s/a.tva"}, std::nullopt},
        {kStorageFileOperationServiceSelector, "rename", {"/s/a.tvc"}, std::nullopt},
        {kStorageFileOperationServiceSelector, "Rename", {"/s/a.tvc"}, kUnavailable},
        {kStorageFileOperationServiceSelector, "", {"/s/a.tvc"}, kUnavailable},
        {kStorageFileOperationServiceSelector, "trash", {"/s/a.tvc", "/s/b.tvc"}, kSelectOne},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.selector + " " + row.userData + " " + std::to_string(row.paths.size()));
        // Each row gets a fresh fixture, since both the received open request and the menu bar's
        // count would carry over from the row before.
        ApplicationFixture fixture;
        auto controller = fixture.make();
        controller->launch();
        // The service arrives after launch() but before settle(), so the launch's pending work
        // runs with the answer already known. A refused row ends with the menu bar shown once, an
        // accepted row with it not shown at all.
        const std::optional<QString> refusal = controller->performService({row.selector, row.userData, row.paths});
        EXPECT_EQ(refusal ? std::optional<std::string>(refusal->toStdString()) : std::nullopt, row.refusal);
        EXPECT_EQ(controller->receivedOpenRequest(), !row.refusal);
        ApplicationFixture::settle();
        EXPECT_EQ(fixture.menuBar.shown, row.refusal ? 1 : 0);
    }
}

TEST(FinderServicesTest, AcceptedActionsReachTheirWindowsAndFlows) {
    ApplicationFixture fixture;
    auto controller = fixture.make();
    controller->launch();
    ApplicationFixture::settle();
    fixture.journal.clear();
    // False here means that no refusal text came back, so the action was accepted.
    EXPECT_FALSE(controller->performService({kMountServiceSelector, "", {"/s/a.tvc"}}));
    EXPECT_FALSE(controller->performService({kChangePasswordServiceSelector, "", {"/s/b.tvc"}}));
    EXPECT_FALSE(controller->performService({kStorageFileOperationServiceSelector, "rename", {"/s/c.tvc"}}));
    ApplicationFixture::settle();
    // The file operation stands first although it was requested last: the two window actions reach
    // the journal behind it.
    EXPECT_EQ(fixture.journal,
              (std::vector<std::string>{"beginStorageFileOperation 2 /s/c.tvc", "windows.openStorageForMount /s/a.tvc",
                                        "windows.showPasswordChange change /s/b.tvc"}));
    // Of the three actions only the mount writes to this log, and it writes the file's name
    // without its folder.
    EXPECT_EQ(fixture.volumes.log, std::vector<std::string>{"Finder Service received local container a.tvc"});
    // A file operation already running refuses the next.
    fixture.fileOperationRuns = true;
    // The selection and the operation's name are both valid, so the running operation is the only
    // ground for this refusal. It shares its text with an unknown operation.
    EXPECT_EQ(controller->performService({kStorageFileOperationServiceSelector, "trash", {"/s/c.tvc"}}), kUnavailable);
}

TEST(FinderServicesTest, AddingKeepsCloudFilesOutAndSaysWhenAlreadySaved) {
    ApplicationFixture fixture;
    fixture.cloudSyncFolders = {"/home/u/Nextcloud"};
    auto controller = fixture.make();
    controller->launch();
    ApplicationFixture::settle();
    fixture.journal.clear();
    // The first path lies in the cloud sync folder, the second is new, and the third repeats the
    // second. Settling after each keeps their entries in this order.
    for (const char* path : {"/home/u/Nextcloud/a.tvc", "/s/a.tvc", "/s/a.tvc"}) {
        // Even the cloud file and the repeated one are accepted here; the objection comes later as
        // an alert.
        EXPECT_FALSE(controller->performService({kAddToSavedStoragesServiceSelector, "", {path}}));
        ApplicationFixture::settle();
    }
    // The cloud file causes its alert alone and never reaches the add. The new file is added and
    // the library shown. The repeat calls the add again, but ends in an alert and does not show
    // the library a second time.
    EXPECT_EQ(fixture.journal,
              (std::vector<std::string>{"windows.alert Only local storage files can be added to Saved Storages.",
                                        "windows.addToSavedStorages /s/a.tvc", "windows.showStorageLibrary",
                                        "windows.addToSavedStorages /s/a.tvc",
                                        "windows.alert This storage is already in Saved Storages."}));
    EXPECT_EQ(fixture.volumes.log, std::vector<std::string>{"Finder Service added a.tvc to Saved Storages"});
}

TEST(FinderServicesTest, ARefusedActionOfTheLaunchIsReported) {
    ApplicationFixture fixture;
    auto controller =
        fixture.make(WindowedLaunchRequest{false, {}, ServiceRequest{kMountServiceSelector, "", {}}, std::nullopt});
    // launch() hands no text back to a caller, so the refusal of a service that came with the
    // launch is read from refusedServices. The service selects no file, which mounting refuses.
    controller->launch();
    ApplicationFixture::settle();
    EXPECT_EQ(fixture.refusedServices, std::vector<QString>{kInvalidSelection});
}

}  // namespace
}  // namespace tessarine
