// The windowed application's launch, start-up order, delayed menu-bar
// window, activation and opened URLs, over recording fakes.

#include <gtest/gtest.h>

#include "tests/app/application/recording_application_parts.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

using testing::ApplicationFixture;

// The journal that a normal launch() leaves before the event loop runs. Tests compare it as a
// whole, so a start-up step that is added, dropped or moved fails them. The number after
// publishSidebarState follows the published volumes: 0 here, 1 once a later test has published
// one.
const std::vector<std::string> kStartOrder = {
    "acquireInstanceLock",          "registerServicesProvider",
    "ensureFileSystemRegistration", "scheduleProtectionRefresh",
    "startProtectionMonitoring",    "windows.requireStorageSetup",
    "publishSidebarState 0",        "volumes.start(true)",
    "startAutomaticEjection",       "menuBar.start",
    "deliverPendingNotification",
};

// The mount parameter is percent-encoded; it decodes to /media/u/Box, the path that the routing
// test expects in windows.performSidebarAction.
const std::string kSidebarURL =
    "tessarinemount://volume-sidebar-action?action=showSource&token=0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"
    "&mount=%2Fmedia%2Fu%2FBox";

// The sidebar's mount points lie under the mount root.
struct SidebarMountRoot {
    // Tests that expect kSidebarURL to be acted on create this before the fixture, so the variable
    // is set before the controller exists.
    testing::ScopedEnvironment root{"TESSARINE_MOUNT_ROOT", "/media/u"};
};

// Takes the order by value, so kStartOrder stays as it is for the other tests.
std::vector<std::string> withShow(std::vector<std::string> order) {
    order.push_back("menuBar.show");
    return order;
}

// launch() does the start-up work before it returns, while the menu-bar window waits for one sleep
// of kDelayedShow and so appears only after settle(). A second launch() must add neither start-up
// work nor another window.
TEST(ApplicationControllerTest, StartsTheServicesInOrderThenShowsTheMenuBarWindowOnce) {
    ApplicationFixture fixture;
    auto controller = fixture.make();
    controller->launch();
    // Checked before settle(): a menuBar.show at this point would mean that the window no longer
    // waits for the delay.
    EXPECT_EQ(fixture.journal, kStartOrder);
    ApplicationFixture::settle();
    EXPECT_EQ(fixture.journal, withShow(kStartOrder));
    EXPECT_EQ(fixture.clock.sleeps(), std::vector<Clock::Duration>{ApplicationController::kDelayedShow});
    controller->launch();  // once per process
    ApplicationFixture::settle();
    EXPECT_EQ(fixture.menuBar.shown, 1);
    // The set-up was satisfied at once, so no check is left waiting for it.
    EXPECT_FALSE(fixture.windows.initialSetupCheck);
}

// The leading true in the request makes this a notice launch. The volumes still start, but with
// false, and the launch itself counts as an open request, so the delayed step shows nothing.
TEST(ApplicationControllerTest, NoticeLaunchSkipsStartUpWorkAndTheMenuBarWindow) {
    ApplicationFixture fixture;
    auto controller = fixture.make(WindowedLaunchRequest{true, {}, std::nullopt, std::nullopt});
    controller->launch();
    ApplicationFixture::settle();
    EXPECT_TRUE(fixture.journalHas("volumes.start(false)"));
    EXPECT_FALSE(fixture.journalHas("volumes.start(true)"));
    EXPECT_EQ(fixture.menuBar.shown, 0);
    EXPECT_TRUE(controller->receivedOpenRequest());
}

// Each row sends one request after the start-up but before the delayed step has run. Requests that
// lead to something of their own keep the menu-bar window away; a sign-in redirect or an unknown
// URL leaves it due.
TEST(ApplicationControllerTest, RequestsBeforeTheDelayedStepSuppressItButASignInRedirectDoesNot) {
    const SidebarMountRoot root;
    struct Row {
        std::string name;
        std::function<void(ApplicationController&)> request;
        bool shows;
    };
    const std::vector<Row> rows = {
        {"file", [](ApplicationController& c) { c.openURLs({"file:///srv/a.tvc"}); }, false},
        {"sidebar", [](ApplicationController& c) { c.openURLs({kSidebarURL}); }, false},
        {"cloud context", [](ApplicationController& c) { c.openURLs({"tessarinemount://cloud-context-action?x"}); },
         false},
        {"service",
         [](ApplicationController& c) {
             c.performService({kChangePasswordServiceSelector, "", {"/srv/a.tvc"}});
         },
         false},
        {"open storage", [](ApplicationController& c) { c.performLauncherCommand(LauncherCommand::openStorage); },
         false},
        {"storage library", [](ApplicationController& c) { c.performLauncherCommand(LauncherCommand::storageLibrary); },
         false},
        {"sign-in redirect",
         [](ApplicationController& c) { c.openURLs({"com.googleusercontent.apps.test:/oauth2redirect?code=1"}); },
         true},
        {"unknown URL", [](ApplicationController& c) { c.openURLs({"https://example.org/"}); }, true},
    };
    // A new fixture and controller for each row, so that one row's request cannot suppress the
    // window of the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ApplicationFixture fixture;
        auto controller = fixture.make();
        controller->launch();
        // Has to come before settle(): afterwards the delayed step has already run and there is
        // nothing left to suppress.
        row.request(*controller);
        ApplicationFixture::settle();
        EXPECT_EQ(fixture.menuBar.shown, row.shows ? 1 : 0);
    }
}

// The launcher's actions, at launch or handed over later: the menus' open
// panel and storage library, after the start-up and instead of the menu-bar window.
TEST(ApplicationControllerTest, LauncherActionsOpenTheMenusWindowsInsteadOfTheMenuBarWindow) {
    // Each command with the journal entry of the window it opens.
    const std::pair<LauncherCommand, std::string> rows[] = {
        {LauncherCommand::openStorage, "windows.chooseStorageToMount"},
        {LauncherCommand::storageLibrary, "windows.showStorageLibrary"}};
    for (const auto& [command, window] : rows) {
        SCOPED_TRACE(window);
        ApplicationFixture fixture;
        // The command first comes with the launch request and later through
        // performLauncherCommand(). Both routes must add the same entry, once each.
        auto controller = fixture.make(WindowedLaunchRequest{false, {}, std::nullopt, command});
        controller->launch();
        // The command's window is not opened within launch(); its entry appears only when the
        // event loop runs.
        EXPECT_EQ(fixture.journal, kStartOrder);
        ApplicationFixture::settle();
        std::vector<std::string> expected = kStartOrder;
        expected.push_back(window);
        // Comparing the whole journal also proves that menuBar.show is absent.
        EXPECT_EQ(fixture.journal, expected);
        controller->performLauncherCommand(command);
        ApplicationFixture::settle();
        expected.push_back(window);
        EXPECT_EQ(fixture.journal, expected);
    }
}

// Two states hold the menu-bar window back: a set-up window that is already open, and a set-up
// check that is not satisfied at once.
TEST(ApplicationControllerTest, SetupChecklistKeepsTheMenuBarWindowClosed) {
    {
        ApplicationFixture fixture;
        fixture.windows.setupWindowOpen = true;
        auto controller = fixture.make();
        controller->launch();
        ApplicationFixture::settle();
        EXPECT_EQ(fixture.menuBar.shown, 0);
    }
    {
        ApplicationFixture fixture;
        fixture.windows.setupSatisfiedAtOnce = false;
        auto controller = fixture.make();
        controller->launch();
        ApplicationFixture::settle();
        // The unsatisfied check stays pending here, and the delayed step must not show the
        // menu-bar window meanwhile.
        EXPECT_TRUE(fixture.windows.initialSetupCheck);
        EXPECT_EQ(fixture.menuBar.shown, 0);
        // Satisfying the set-up later must leave no check pending.
        fixture.windows.satisfySetup();
        EXPECT_FALSE(fixture.windows.initialSetupCheck);
    }
}

// The journal is not cleared between the two activations, so the second expected list holds the
// first refresh as well. Only the second activation, with the set-up window open, adds
// windows.refreshStorageSetup.
TEST(ApplicationControllerTest, ActivationRefreshesTheChecklistOnlyWhileTheSetupWindowIsOpen) {
    ApplicationFixture fixture;
    auto controller = fixture.make();
    controller->launch();
    ApplicationFixture::settle();
    fixture.journal.clear();
    controller->didBecomeActive();
    EXPECT_EQ(fixture.journal, std::vector<std::string>{"scheduleProtectionRefresh"});
    fixture.windows.setupWindowOpen = true;
    controller->didBecomeActive();
    EXPECT_EQ(fixture.journal, (std::vector<std::string>{"scheduleProtectionRefresh", "scheduleProtectionRefresh",
                                                         "windows.refreshStorageSetup"}));
    controller->reopen();
    // One show comes from the delayed step after launch and one from reopen(), which the open
    // set-up window does not hold back.
    EXPECT_EQ(fixture.menuBar.shown, 2);
}

// When the lock is taken, the start-up ends after its first step: the request is forwarded and the
// application replies true to its own termination. Whether the running instance answers decides
// only if an alert is shown.
TEST(ApplicationControllerTest, SecondInstanceForwardsQuietlyOrSaysTheOtherRuns) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        ApplicationFixture fixture;
        fixture.instanceLockFree = false;
        fixture.runningInstanceAnswers = answers;
        auto controller = fixture.make();
        controller->launch();
        ApplicationFixture::settle();
        EXPECT_EQ(fixture.journal,
                  (std::vector<std::string>{"acquireInstanceLock", "forwardToRunningInstance", "reply(true)"}));
        // An assertion rather than an expectation, because shown[0] is read next when the other
        // instance did not answer.
        ASSERT_EQ(fixture.alerts.shown.size(), answers ? 0u : 1u);
        if (!answers) {
            EXPECT_EQ(fixture.alerts.shown[0].message, "Tessarine Mount is already running");
            EXPECT_EQ(fixture.alerts.shown[0].informativeText, "Close the existing copy before starting another one.");
            EXPECT_EQ(fixture.alerts.shown[0].buttons.at(0).title, "Quit");
        }
        // Blocked: URLs and launcher actions do nothing, activation only logs, a quit ends at once.
        fixture.journal.clear();
        controller->openURLs({"file:///srv/a.tvc", kSidebarURL});
        controller->didBecomeActive();
        controller->performLauncherCommand(LauncherCommand::storageLibrary);
        // A service call has to return something to its caller, so the blocked controller answers
        // with an error text instead of silently doing nothing.
        EXPECT_EQ(controller->performService({kStorageFileOperationServiceSelector, "rename", {"/srv/a.tvc"}}),
                  "The storage file operation could not be started. Finish any operation in progress and try again.");
        controller->requestTermination();
        ApplicationFixture::settle();
        // The quit's reply is the only entry. None of the calls above reached the windows or
        // volumes, and the usual quit steps, such as waiting for idle volumes, were skipped.
        EXPECT_EQ(fixture.journal, std::vector<std::string>{"reply(true)"});
    }
}

// The entitlements are checked before anything else. The journal lacks even acquireInstanceLock
// and holds just the reply that ends the process.
TEST(ApplicationControllerTest, MissingEntitlementsAreListedAndNoLockIsTaken) {
    ApplicationFixture fixture;
    fixture.missingEntitlements = {"File Provider App Group (x)", "bootstrap App Group (y)"};
    auto controller = fixture.make();
    controller->launch();
    EXPECT_EQ(fixture.journal, std::vector<std::string>{"reply(true)"});
    ASSERT_EQ(fixture.alerts.shown.size(), 1u);
    EXPECT_EQ(fixture.alerts.shown[0].style, AlertContent::Style::critical);
    EXPECT_EQ(fixture.alerts.shown[0].message, "Tessarine Mount cannot start");
    // Each missing entitlement becomes one bulleted line, in the order in which the list gives
    // them.
    EXPECT_EQ(fixture.alerts.shown[0].informativeText,
              "This copy is unsigned or incorrectly signed. The following required entitlements are missing:\n\n"
              "\u2022 File Provider App Group (x)\n\u2022 bootstrap App Group (y)\n\n"
              "Build and run the tessarine-mount target of this source tree.");
}

// Other URLs are dispatched as the loop meets them, while file paths are collected and shown in
// one prompt afterwards. The sidebar action comes last, though its URL is second in the list.
TEST(ApplicationControllerTest, URLsRouteInTableOrderAndFilesReachOneMountPromptAfterTheLoop) {
    const SidebarMountRoot root;
    ApplicationFixture fixture;
    // The scheme is compared without regard to case: the URL below spells it
    // COM.Ombrix.TessarineMount.OAuth, still matches, and is passed on with its spelling
    // unchanged.
    fixture.pendingAuthorizationScheme = "com.ombrix.tessarinemount.oauth";
    auto controller = fixture.make();
    controller->launch();
    ApplicationFixture::settle();
    fixture.journal.clear();
    // Eight URLs give five journal entries: the three files share one prompt, and other.scheme
    // matches no route and leaves no trace. The upper-case extension of three.TVC is accepted like
    // the others.
    controller->openURLs({"file:///srv/one.tvc", kSidebarURL, "file:///srv/two.tva",
                          "tessarinemount://cloud-context-action?item=1", "COM.Ombrix.TessarineMount.OAuth:/cb?code=2",
                          "com.googleusercontent.apps.test:/oauth2redirect?code=3", "other.scheme:/cb",
                          "file:///srv/three.TVC"});
    ApplicationFixture::settle();
    EXPECT_EQ(fixture.journal, (std::vector<std::string>{
                                   "handleCloudContextAction tessarinemount://cloud-context-action?item=1",
                                   "completeAuthorization COM.Ombrix.TessarineMount.OAuth:/cb?code=2",
                                   "handleGoogleSignIn com.googleusercontent.apps.test:/oauth2redirect?code=3",
                                   "windows.presentMountPrompt /srv/one.tvc /srv/two.tva /srv/three.TVC",
                                   "windows.performSidebarAction /media/u/Box",
                               }));
}

TEST(ApplicationControllerTest, WriteFailuresAlertAndSavedPasswordsRepublishTheSidebar) {
    ApplicationFixture fixture;
    auto controller = fixture.make();
    controller->launch();
    ApplicationFixture::settle();
    fixture.journal.clear();
    // The signal carries no data, so the failure must be in place before it is emitted.
    fixture.volumes.writeFailure = ImportantNotificationMessage{"id", "Write failed", "The disk is full.", false};
    Q_EMIT fixture.volumes.latestWriteFailureChanged();
    MountedVolume box;
    box.name = "Box";
    fixture.volumes.publishVolumes({box});
    controller->savedPasswordsChanged();
    ApplicationFixture::settle();
    // Publishing the volume and the change of saved passwords each republish the sidebar, which
    // gives two equal entries. The write failure shows up only as an alert.
    EXPECT_EQ(fixture.journal, (std::vector<std::string>{"publishSidebarState 1", "publishSidebarState 1"}));
    ASSERT_EQ(fixture.alerts.shown.size(), 1u);
    EXPECT_EQ(fixture.alerts.shown[0].message, "Write failed");
    EXPECT_EQ(fixture.alerts.shown[0].informativeText, "The disk is full.");
    EXPECT_EQ(fixture.alerts.shown[0].buttons.at(0).title, "OK");
}

}  // namespace
}  // namespace tessarine
