// The application's windows through the coordinator on its live hooks: the
// cloud domain's context-action URLs (the URL decoded, the storage's locator
// and identifier the real ones, only the final effects recorded) and the
// launcher's open panel.

#include <gtest/gtest.h>

#include "app/application/coordinator_application_windows.h"
#include "app/ui/windows/live_cloud_actions.h"
#include "app/ui/windows/live_cloud_storage_passwords.h"
#include "app/ui/windows/live_window_coordinator_services.h"
#include "app/ui/windows/window_coordinator.h"
#include "app/ui/windows/window_coordinator_live_hooks.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/live_window_services.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/scripted_storage_setup_hooks.h"

namespace tessarine {
namespace {

// Written by Python: "tvm-item-v2." + base64.urlsafe_b64encode(json.dumps(item)) without "=".
// A dropbox storage file {"accountID": "abc", "fileID": "abc", "name": "Team.TVC", "size": 4096,
// "revision": "r-7", ...}.
constexpr const char* kContextStorageItem =
    "tvm-item-v2."
    "eyJraW5kIjogInJlbW90ZUl0ZW0iLCAicHJvdmlkZXIiOiAiZHJvcGJveCIsICJhY2NvdW50SUQiOiAiYWJjIiwgImZpbGVJRCI6ICJhYmMiLCAi"
    "Zm9sZGVySUQiOiAiZiIsICJwYXJlbnRJZGVudGlmaWVyIjogInR2bS1pdGVtLXYyLnBhcmVudCIsICJuYW1lIjogIlRlYW0uVFZDIiwgImlzRm9s"
    "ZGVyIjogZmFsc2UsICJzaXplIjogNDA5NiwgInJldmlzaW9uIjogInItNyJ9";
// The same file named "Team.txt".
constexpr const char* kContextTextItem =
    "tvm-item-v2."
    "eyJraW5kIjogInJlbW90ZUl0ZW0iLCAicHJvdmlkZXIiOiAiZHJvcGJveCIsICJhY2NvdW50SUQiOiAiYWJjIiwgImZpbGVJRCI6ICJhYmMiLCAi"
    "Zm9sZGVySUQiOiAiZiIsICJwYXJlbnRJZGVudGlmaWVyIjogInR2bS1pdGVtLXYyLnBhcmVudCIsICJuYW1lIjogIlRlYW0udHh0IiwgImlzRm9s"
    "ZGVyIjogZmFsc2UsICJzaXplIjogNDA5NiwgInJldmlzaW9uIjogInItNyJ9";
// The provider root of box.
constexpr const char* kContextBoxRoot =
    "tvm-item-v2."
    "eyJraW5kIjogInByb3ZpZGVyUm9vdCIsICJwcm92aWRlciI6ICJib3giLCAiYWNjb3VudElEIjogImItMSIsICJmaWxlSUQiOiAiLyIsICJmb2xk"
    "ZXJJRCI6ICIvIiwgInBhcmVudElkZW50aWZpZXIiOiAiIiwgIm5hbWUiOiAiQm94IiwgImlzRm9sZGVyIjogdHJ1ZX0";

// The live services, but for a forget that is recorded.
class RecordedForgets final : public LiveWindowCoordinatorServices {
public:
    // The list is held by reference and shared by the three recorders, so their effects land in
    // one list in the order of the calls. It must outlive them.
    RecordedForgets(const LiveWindowServices& services, std::vector<std::string>& effects)
        : LiveWindowCoordinatorServices(services), effects_(effects) {}

    QCoro::Task<> forgetPassword(Uuid identifier) override {
        // Records the identifier that was worked out from the item, which shows whose saved
        // password would be forgotten.
        effects_.push_back("forget " + identifier.text());
        co_return;
    }

private:
    std::vector<std::string>& effects_;
};

// The live cloud actions, but for a log out that is recorded.
class RecordedLogOuts final : public LiveCloudActions {
public:
    RecordedLogOuts(const LiveWindowServices& services, std::vector<std::string>& effects)
        : LiveCloudActions(services), effects_(effects) {}

    QCoro::Task<> logOut(CloudProviderKind provider) override {
        // The raw value names the provider, so the box root's item yields "log out box".
        effects_.push_back("log out " + std::string(cloudProviderRawValue(provider)));
        co_return;
    }

private:
    std::vector<std::string>& effects_;
};

// The live cloud storages' passwords, but for a signal that is recorded.
class RecordedSignals final : public LiveCloudStoragePasswords {
public:
    RecordedSignals(CloudDomain& domain, std::vector<std::string>& effects)
        : LiveCloudStoragePasswords(domain), effects_(effects) {}

    QCoro::Task<> signalCloudContainer(std::string item) override {
        // Records the item as it was passed in. The test expects the same encoded text that it put
        // into the URL.
        effects_.push_back("signal " + item);
        co_return;
    }

private:
    std::vector<std::string>& effects_;
};

// A real coordinator over a fake manager, with three of its hooks swapped for recorders. Decoding
// and the choice of action run through the live code; only the last step is caught.
struct ContextActionWindows {
    ContextActionWindows() {
        LiveWindowServices services = testing::liveWindowServices(*fixture.manager, alerts, fixture.fake.clock);
        // The recorders are built from services first, because services is moved into the hooks
        // below and must not be read after that.
        auto forgets = std::make_shared<RecordedForgets>(services, effects);
        auto logOuts = std::make_shared<RecordedLogOuts>(services, effects);
        auto signalled = std::make_shared<RecordedSignals>(services.cloudDomain, effects);
        AppWindowCoordinator::Hooks hooks = liveWindowCoordinatorHooks(std::move(services));
        // Replaced after the live hooks are made, so that every hook not named here stays live.
        hooks.services = std::move(forgets);
        hooks.promptServices.cloud = std::move(signalled);
        hooks.cloud = std::move(logOuts);
        windows = std::make_unique<CoordinatorApplicationWindows>(
            std::make_unique<AppWindowCoordinator>(*fixture.manager, std::move(hooks)), alerts);
    }

    // Declaration order matters: windows comes last and is destroyed first, while the manager, the
    // alerts and the effects it refers to still exist.
    testing::FakeManager fixture;
    testing::ScriptedAlertPresenter alerts;
    std::vector<std::string> effects;
    std::unique_ptr<CoordinatorApplicationWindows> windows;
};

// Each row gives the URL, whether it is taken, the questions put to the user and the effects that
// follow. A URL that is not taken must neither ask nor do anything.
TEST(CoordinatorApplicationWindowsTest, ContextActionURLsReachTheCoordinatorDecoded) {
    const std::string action = "tessarinemount://cloud-context-action?action=";
    struct Row {
        std::string url;
        bool taken;
        std::vector<std::string> questions;
        std::vector<std::string> effects;
    };
    // Team.txt is refused although it is the same file as Team.TVC, so the name decides whether an
    // item counts as a storage. The scheme may be written in capitals. A provider parameter that
    // contradicts the item, dropbox for a box root, is refused too.
    const std::vector<Row> rows = {
        // The locator's identifier, not the name or revision, names the saved password.
        {action + "forgetPassword&item=" + kContextStorageItem,
         true,
         {"Forget the saved password for Team.TVC?"},
         {"forget 4D61E32A-B9FE-5E9A-AA8E-182CEF676CFD", std::string("signal ") + kContextStorageItem}},
        {action + "forgetPassword&item=" + kContextTextItem, false, {}, {}},
        {"TESSARINEMOUNT://cloud-context-action?action=logOutProvider&item=" + std::string(kContextBoxRoot),
         true,
         {"Log Out Box?"},
         {"log out box"}},
        {action + "logOutProvider&provider=dropbox&item=" + kContextBoxRoot, false, {}, {}},
        {"tessarinemount://Cloud-Context-Action?action=logOutProvider&provider=box", false, {}, {}},
        {action + "disconnectAllProviders&provider=box", false, {}, {}},
        {"file:///srv/Team.tvc", false, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        ContextActionWindows live;
        // Answers the question with its first button, which confirms it, so a taken action goes on
        // to its effects.
        live.alerts.responses = {kAlertFirstButtonResponse};
        // The return value is there at once, while the effects may still need the event loop.
        EXPECT_EQ(live.windows->handleCloudContextAction(row.url), row.taken);
        // The forget row waits for two effects, the forget and the signal. A row without effects
        // meets the condition immediately, as 0 >= 0.
        EXPECT_TRUE(testing::pumpUntil([&] { return live.effects.size() >= row.effects.size(); }));
        std::vector<std::string> questions;
        for (const AlertContent& shown : live.alerts.shown) questions.push_back(shown.message.toStdString());
        // The question carries the file name or provider decoded from the item, since the URL
        // itself holds the item only in encoded form.
        EXPECT_EQ(questions, row.questions);
        EXPECT_EQ(live.effects, row.effects);
    }
}

// The launcher's "Open Storage…" opens the menus' open panel.
TEST(CoordinatorApplicationWindowsTest, ChoosingAStorageToMountShowsTheOpenPanelOfTheMenus) {
    testing::FakeManager fixture;
    testing::ScriptedAlertPresenter alerts;
    LiveWindowServices services = testing::liveWindowServices(*fixture.manager, alerts, fixture.fake.clock);
    auto panels = std::make_shared<testing::ScriptedFilePanels>();
    // Set before services is moved into the hooks. The test keeps its own shared pointer so that
    // it can read the requests afterwards.
    services.panels = panels;
    // A satisfied checklist: the panel comes at once.
    testing::StorageSetupScripts checklist;
    checklist.load = []() -> QCoro::Task<StorageSetupSnapshot> {
        StorageSetupSnapshot snapshot;
        // All three steps and the protection have to be ready for the checklist to count as
        // satisfied and let the panel through.
        snapshot.fileSystem = snapshot.guardExtension = snapshot.fullDiskAccess = StorageSetupStep::ready;
        snapshot.protectionReady = true;
        co_return snapshot;
    };
    // The remaining hooks do nothing, and pause returns at once, so the checklist cannot hold up
    // the test.
    checklist.prepare = [] {};
    checklist.openSettings = [](int) {};
    checklist.pause = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    services.storageSetup = testing::scriptedStorageSetup(std::move(checklist));
    CoordinatorApplicationWindows windows(
        std::make_unique<AppWindowCoordinator>(*fixture.manager, liveWindowCoordinatorHooks(std::move(services))),
        alerts);
    windows.chooseStorageToMount();
    // The checklist is loaded by a coroutine, so the panel request may come only after
    // chooseStorageToMount() has returned.
    EXPECT_TRUE(testing::pumpUntil([&] { return !panels->requests.empty(); }));
    // Stops the test here if no panel was requested, since requests[0] is read next. A second
    // panel would fail it as well.
    ASSERT_EQ(panels->requests.size(), 1u);
    EXPECT_EQ(panels->requests[0].title, "Choose a Tessarine storage to mount");
    EXPECT_EQ(panels->requests[0].extensions, (std::vector<std::string>{"tvc", "tva"}));
    EXPECT_TRUE(alerts.shown.empty());
}

}  // namespace
}  // namespace tessarine
