/*
 * Sends sidebar and cloud requests to a coordinator whose outside services are scripts, then
 * compares what they recorded: questions, alerts, forgotten passwords and cloud calls. Both
 * fixtures take the base hooks, put in their own cloud scripts and only then build the
 * coordinator, which takes the hooks over. Most tests are tables in which a row gets a new
 * fixture, scripted answers and one request. The recorded lists are compared whole, so an extra
 * call fails as surely as a missing one. Work that goes on after a request returns is awaited
 * first, or an unwanted call could come too late to be seen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "app/ui/windows/coordinator_alerts.h"
#include "app/ui/windows/shell_window_targets.h"
#include "tests/app/ui/mount/scripted_cloud_storage_passwords.h"
#include "tests/app/ui/windows/recording_coordinator.h"

// Requests that reach the coordinator as URLs any local program may open:
// the sidebar's actions on a mounted storage and the cloud domain's context
// actions. A request that no longer matches what is mounted is refused
// without touching a saved password; nothing is forgotten, disconnected or
// logged out before the user said so.

namespace tessarine::testing {
namespace {

// The text comes from the error type, so the table follows a change of wording; the wording itself
// is pinned once, at the end of the show-source test.
std::string requestsStale() { return VolumeSidebarError(VolumeSidebarError::Kind::staleAction).description(); }

// A request counts as current when its token equals the one in the snapshot, so the fixture keeps
// the token and act() sends it unless told otherwise. The scripts capture this, so a fixture must
// stay where it was built.
struct SidebarFixture : CoordinatorFixture {
    SidebarFixture() {
        AppWindowCoordinator::Hooks h = hooks();
        auto passwords = std::make_shared<ScriptedCloudStoragePasswords>();
        passwords->identifier = [this](const CloudObjectLocator&) { return cloudIdentifier; };
        passwords->signal = [this](std::string item) -> QCoro::Task<> {
            signalled.push_back(item);
            co_return;
        };
        h.promptServices.cloud = std::move(passwords);
        scripts.revealItem = [this](std::string item) -> QCoro::Task<> {
            revealedItems.push_back(item);
            // The item is recorded before the throw, so a failing reveal still shows what was
            // asked for.
            if (revealFailure) throw std::runtime_error(*revealFailure);
            co_return;
        };
        // Called after revealItem is set, so the result is the same whether cloud() copies the
        // scripts or refers to them.
        h.cloud = scripts.cloud();
        coordinator = std::make_unique<AppWindowCoordinator>(*prompt.manager, std::move(h));
        // The snapshot starts with no storages, so the first mounted volume is at index 0, which
        // one of the stale rows relies on.
        sidebar = VolumeSidebarSnapshot{};
        sidebar->authorizationToken = token;
    }
    // Mounts `volume` and lists it in the snapshot.
    void mount(const MountedVolume& volume, bool hasSavedPassword) {
        // The mounted volumes and the snapshot are two separate lists. A request needs its mount
        // point in both, and the stale rows take it out of one or the other.
        prompt.manager->appendVolume(volume);
        sidebar->storages.push_back({volume.mountPoint, hasSavedPassword, std::nullopt, std::nullopt});
    }
    void act(VolumeSidebarAction action, const std::string& mountPoint, std::optional<Uuid> asked = std::nullopt) {
        // waitFor runs the action to its end, and settle() then lets work it left on the event
        // loop finish before the test compares.
        QCoro::waitFor(coordinator->performSidebarAction({action, asked.value_or(token), mountPoint}));
        settle();
    }

    Uuid token = randomUuid();
    // Drawn separately from the volume's own id, so a test can tell which of the two a password
    // was forgotten under.
    Uuid cloudIdentifier = randomUuid();
    std::vector<std::string> signalled;
    std::vector<std::string> revealedItems;
    std::optional<std::string> revealFailure;
};

// The locator is filled in whether or not there is an item. Passing nullopt gives a cloud volume
// that cannot be revealed, because revealing needs the item's identifier.
MountedVolume sidebarCloudVolume(std::optional<std::string> item) {
    MountedVolume volume = mountedVolume("Cloud Team", "/cloud/Cloud Team.tvc", "/media/u/Cloud Team");
    CloudObjectLocator locator;
    locator.provider = CloudProviderKind::dropbox;
    locator.accountID = "acct";
    locator.fileID = "file";
    locator.displayName = "Cloud Team.tvc";
    volume.cloudLocator = locator;
    volume.cloudItemIdentifier = std::move(item);
    return volume;
}

TEST(WindowCoordinatorSidebar, ARequestThatNoLongerMatchesIsStaleAndTouchesNoSavedPassword) {
    struct Row {
        const char* label;
        // Runs after the volume is mounted and before the request is sent; an empty function is
        // skipped.
        std::function<void(SidebarFixture&)> script;
        VolumeSidebarAction action;
        std::string mountPoint;
        bool otherToken;
    };
    const MountedVolume work = mountedVolume("Work", "/srv/Work.tvc", "/media/u/Work");
    const std::vector<Row> rows = {
        {"no snapshot", [](SidebarFixture& f) { f.sidebar.reset(); }, VolumeSidebarAction::forgetSavedPassword,
         "/media/u/Work", false},
        {"another token", {}, VolumeSidebarAction::forgetSavedPassword, "/media/u/Work", true},
        {"not in the snapshot", {}, VolumeSidebarAction::forgetSavedPassword, "/media/u/Other", false},
        {"listed but no longer mounted", [&](SidebarFixture& f) { f.prompt.manager->removeVolume(work); },
         VolumeSidebarAction::forgetSavedPassword, "/media/u/Work", false},
        {"outside the mount root",
         [&](SidebarFixture& f) {
             // The volume is added to the snapshot with a saved password and to the mounted
             // volumes, so its place outside the mount root is the only reason left to refuse it.
             f.sidebar->storages.push_back({"/tmp/Work", true, std::nullopt, std::nullopt});
             f.prompt.manager->appendVolume(mountedVolume("Elsewhere", "/srv/E.tvc", "/tmp/Work"));
         },
         VolumeSidebarAction::forgetSavedPassword, "/tmp/Work", false},
        {"no saved password to forget", [](SidebarFixture& f) { f.sidebar->storages[0].hasSavedPassword = false; },
         VolumeSidebarAction::forgetSavedPassword, "/media/u/Work", false},
        {"show source of another token", {}, VolumeSidebarAction::showSource, "/media/u/Work", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SidebarFixture f;
        // Work is mounted, listed and has a saved password, a state in which forgetting would get
        // as far as the question. Each row then spoils one condition.
        f.mount(work, true);
        if (row.script) row.script(f);
        // A fresh random identifier stands for a token from another snapshot; nullopt makes act()
        // use the fixture's own.
        f.act(row.action, row.mountPoint, row.otherToken ? std::optional<Uuid>(randomUuid()) : std::nullopt);
        EXPECT_EQ(f.record.alerts, std::vector<std::string>{requestsStale()});
        // No question may have been shown either: the refusal comes before the user is asked, not
        // after the answer.
        EXPECT_TRUE(f.questions->shown.empty());
        EXPECT_TRUE(f.forgotten.empty());
        EXPECT_TRUE(f.revealedFiles.empty());
    }
}

TEST(WindowCoordinatorSidebar, ForgetAsksFirstAndForgetsUnderTheIdentifierTheVolumeDictates) {
    const Uuid native = randomUuid();
    struct Row {
        const char* label;
        MountedVolume volume;
        int answer;
        // A function and not a value, because the cloud identifier is drawn anew in each fixture
        // and is not known when the table is built. Left empty, it means that nothing may be
        // forgotten.
        std::function<Uuid(const SidebarFixture&)> expected;
        std::vector<std::string> signalled;
    };
    MountedVolume nativeVolume = mountedVolume("Native", "/srv/Native.tvc", "/media/u/Native");
    // This identifier differs from the volume's id, so the native row shows that it takes
    // precedence. The plain row has none and falls back to the id.
    nativeVolume.nativePasswordIdentifier = native;
    const MountedVolume plain = mountedVolume("Plain", "/srv/Plain.tvc", "/media/u/Plain");
    const std::vector<Row> rows = {
        {"native", nativeVolume, kAlertFirstButtonResponse, [&](const SidebarFixture&) { return native; }, {}},
        {"cloud",
         sidebarCloudVolume("item-9"),
         kAlertFirstButtonResponse,
         [](const SidebarFixture& f) { return f.cloudIdentifier; },
         {"item-9"}},
        {"plain", plain, kAlertFirstButtonResponse, [&](const SidebarFixture&) { return plain.id; }, {}},
        {"cancelled", plain, kAlertSecondButtonResponse, {}, {}},
        {"escaped", plain, kAlertAbortResponse, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SidebarFixture f;
        f.mount(row.volume, true);
        f.questions->responses = {row.answer};
        f.act(VolumeSidebarAction::forgetSavedPassword, row.volume.mountPoint);
        ASSERT_EQ(f.questions->shown.size(), 1u);
        // The whole alert is compared with the one the shared builder makes; the next check spells
        // out the message, so a change in the builder cannot go unseen.
        EXPECT_EQ(f.questions->shown[0], forgetSavedPasswordAlert(row.volume.name));
        EXPECT_EQ(f.questions->shown[0].message.toStdString(),
                  "Forget the saved password for " + row.volume.name + "?");
        // In the cancelled and escaped rows the expected list is empty: closing the question
        // counts as a refusal, just like the second button.
        EXPECT_EQ(f.forgotten, row.expected ? std::vector<Uuid>{row.expected(f)} : std::vector<Uuid>{});
        // Only the cloud row signals, with the item taken from the volume; native and plain
        // storages have no cloud item to signal.
        EXPECT_EQ(f.signalled, row.signalled);
        EXPECT_TRUE(f.record.alerts.empty());
    }
}

TEST(WindowCoordinatorSidebar, ShowSourceSelectsTheFileOrRevealsTheCloudItem) {
    {
        SidebarFixture f;
        const MountedVolume work = mountedVolume("Work", "/srv/Work.tvc", "/media/u/Work");
        // Without a saved password on purpose: showing the source must not depend on one, unlike
        // forgetting.
        f.mount(work, false);
        f.act(VolumeSidebarAction::showSource, work.mountPoint);
        EXPECT_EQ(f.revealedFiles, std::vector<std::string>{"/srv/Work.tvc"});
        EXPECT_TRUE(f.record.revealed.empty()) << "the file is selected, its folder not opened";
        EXPECT_TRUE(f.record.alerts.empty());
    }
    {
        SidebarFixture f;
        // With a locator but no item there is nothing to reveal, and the user is told that the
        // source is unavailable.
        f.mount(sidebarCloudVolume(std::nullopt), false);
        f.act(VolumeSidebarAction::showSource, "/media/u/Cloud Team");
        EXPECT_EQ(f.record.alerts, std::vector<std::string>{
                                       VolumeSidebarError(VolumeSidebarError::Kind::sourceUnavailable).description()});
    }
    {
        SidebarFixture f;
        f.mount(sidebarCloudVolume("item-3"), false);
        f.revealFailure = "the item is gone";
        f.act(VolumeSidebarAction::showSource, "/media/u/Cloud Team");
        // The failure comes back as an alert with the exception's own text; it does not leave
        // performSidebarAction, or act() would have thrown.
        EXPECT_EQ(f.revealedItems, std::vector<std::string>{"item-3"});
        EXPECT_EQ(f.record.alerts, std::vector<std::string>{"the item is gone"});
    }
    EXPECT_EQ(VolumeSidebarError(VolumeSidebarError::Kind::staleAction).description(),
              "The file manager item has changed. Open its context menu and try again.");
}

// A coordinator whose cloud hooks record what they are asked.
struct CloudActionsFixture : CoordinatorFixture {
    CloudActionsFixture() {
        AppWindowCoordinator::Hooks h = hooks();
        auto passwords = std::make_shared<ScriptedCloudStoragePasswords>();
        // The name is recorded so that the forget row can check which file's identifier was asked
        // for, and that it was asked for once.
        passwords->identifier = [this](const CloudObjectLocator& locator) {
            locators.push_back(locator.displayName);
            return identifier;
        };
        passwords->signal = [this](std::string item) -> QCoro::Task<> {
            calls.push_back("signal " + item);
            co_return;
        };
        h.promptServices.cloud = std::move(passwords);
        scripts.storageLocator =
            [](const CloudFileProviderItemIdentity& identity) -> std::optional<CloudObjectLocator> {
            // Only a file with a size and a .tvc name counts as a storage: Team.txt is turned down
            // by its name, and Team.tvc without a size is a folder. The size is dereferenced just
            // below, so this check must come first.
            if (!identity.size || !identity.name.ends_with(".tvc")) return std::nullopt;
            return CloudObjectLocator{identity.provider, identity.accountID, identity.fileID, identity.name,
                                      *identity.size};
        };
        scripts.isConnected = [this](CloudProviderKind provider) {
            // The count tells a test that the survey of connections is finished, even when it
            // found nothing connected.
            ++connectionQueries;
            return connected.contains(provider);
        };
        scripts.hasAccount = [this](CloudProviderKind provider) -> QCoro::Task<bool> {
            co_return accounts.contains(provider);
        };
        scripts.authorize = [this](CloudProviderKind provider) -> QCoro::Task<> {
            // Recorded before the failure is thrown, so a failed sign-in still appears among the
            // calls, next to its alert.
            calls.push_back("authorize " + std::string(cloudProviderRawValue(provider)));
            if (failing == provider) throw std::runtime_error("sign-in failed");
            co_return;
        };
        scripts.disconnect = [this](CloudProviderKind provider) -> QCoro::Task<> {
            calls.push_back("disconnect " + std::string(cloudProviderRawValue(provider)));
            // The throw comes before the erase, so a provider whose disconnect failed stays in the
            // connected set.
            if (failing == provider) throw std::runtime_error("disconnect failed");
            connected.erase(provider);
            co_return;
        };
        scripts.logOut = [this](CloudProviderKind provider) -> QCoro::Task<> {
            calls.push_back("log out " + std::string(cloudProviderRawValue(provider)));
            co_return;
        };
        scripts.showTray = [this] { calls.push_back("tray"); };
        h.cloud = scripts.cloud();
        coordinator = std::make_unique<AppWindowCoordinator>(*prompt.manager, std::move(h));
    }
    void act(CloudContextActionRequest request) {
        // This call gives back nothing to wait on, unlike the sidebar's, and settle() may return
        // before work on other threads is done. The tests therefore also pump until the expected
        // calls have arrived.
        coordinator->performCloudContextAction(request);
        settle();
    }
    std::vector<std::string> questionTexts() const {
        std::vector<std::string> texts;
        for (const AlertContent& alert : questions->shown) texts.push_back(alert.message.toStdString());
        return texts;
    }

    // Two different questions are scripted: this set answers isConnected, while accounts answers
    // hasAccount, which decides whether connecting still needs a sign-in.
    std::set<CloudProviderKind> connected;
    // Asked off the main thread.
    std::atomic<int> connectionQueries = 0;
    std::set<CloudProviderKind> accounts;
    // Empty compares unequal to each provider, so without a value nothing fails.
    std::optional<CloudProviderKind> failing;
    std::optional<Uuid> identifier = randomUuid();
    std::vector<std::string> locators;
    std::vector<std::string> calls;
};

// The identity names OneDrive, which no row passes as the request's own provider, so a OneDrive
// call can only have come from the identity. A size of nullopt stands for a folder.
CloudFileProviderItemIdentity cloudActionsItem(std::string name, std::optional<uint64_t> size = 4096) {
    CloudFileProviderItemIdentity item;
    item.provider = CloudProviderKind::oneDrive;
    item.accountID = "acct";
    item.fileID = "file-1";
    item.name = std::move(name);
    item.size = size;
    item.revision = "r-1";
    return item;
}

// The order of the calls is part of what is promised: Google Drive, then Dropbox, then Box, even
// though the rows list Box first. If Dropbox fails, Google Drive is already disconnected and Box
// is never asked.
TEST(WindowCoordinatorCloudActions, DisconnectAllAsksThenGoesInTheFixedOrderAndStopsAtTheFirstFailure) {
    using K = CloudProviderKind;
    struct Row {
        const char* label;
        std::set<K> connected;
        std::optional<K> failing;
        int answer;
        std::vector<std::string> questions;
        std::vector<std::string> calls;
        std::vector<std::string> alerts;
    };
    const std::vector<Row> rows = {
        {"three",
         {K::box, K::googleDrive, K::dropbox},
         std::nullopt,
         kAlertFirstButtonResponse,
         {"Disconnect all cloud accounts?"},
         {"disconnect googleDrive", "disconnect dropbox", "disconnect box"},
         {}},
        {"the second fails",
         {K::box, K::googleDrive, K::dropbox},
         K::dropbox,
         kAlertFirstButtonResponse,
         {"Disconnect all cloud accounts?"},
         {"disconnect googleDrive", "disconnect dropbox"},
         {"disconnect failed"}},
        {"cancelled",
         {K::box, K::googleDrive, K::dropbox},
         std::nullopt,
         kAlertSecondButtonResponse,
         {"Disconnect all cloud accounts?"},
         {},
         {}},
        {"none connected", {}, std::nullopt, kAlertFirstButtonResponse, {}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CloudActionsFixture f;
        f.connected = row.connected;
        f.failing = row.failing;
        f.questions->responses = {row.answer};
        f.act({CloudContextAction::disconnectAllProviders, std::nullopt, std::nullopt, std::nullopt});
        // In the row with nothing connected the other lists are expected empty and pass at once,
        // so reaching five connection queries is the only sign that the request was worked
        // through. The count must be exactly five; a sixth query would let the wait run out.
        ASSERT_TRUE(pumpUntil([&] {
            return f.connectionQueries == 5 && f.questions->shown.size() >= row.questions.size() &&
                   f.calls.size() >= row.calls.size() && f.record.alerts.size() >= row.alerts.size();
        }));
        EXPECT_EQ(f.questionTexts(), row.questions);
        EXPECT_EQ(f.calls, row.calls);
        EXPECT_EQ(f.record.alerts, row.alerts);
        // Box comes after the failing Dropbox in the order, so it must still be connected.
        if (row.failing) {
            EXPECT_TRUE(f.connected.contains(K::box)) << "left connected";
        }
    }
}

TEST(WindowCoordinatorCloudActions, EachActionNeedsWhatItActsOnAndTheUsersAnswer) {
    using K = CloudProviderKind;
    const CloudFileProviderItemIdentity storage = cloudActionsItem("Team.tvc");
    struct Row {
        const char* label;
        // Filled in the order action, item, identity, provider. The rows leave out one part or
        // another to find which of them an action cannot do without.
        CloudContextActionRequest request;
        std::vector<int> answers;
        std::set<K> accounts;
        std::optional<K> failing;
        std::vector<std::string> questions;
        std::vector<std::string> calls;
        size_t forgotten;
        std::vector<std::string> alerts;
    };
    // Disconnect and log out take the provider named in the request or, without one, that of the
    // identity; with neither, nothing is asked. Connect uses only the request's own provider, so
    // connecting by an item does not even show the tray. With an account already stored, the tray
    // is shown but no sign-in starts. Forget needs both an item and an identity that resolves to a
    // storage.
    const std::vector<Row> rows = {
        {"disconnect cancelled",
         {CloudContextAction::disconnectProvider, std::nullopt, std::nullopt, K::box},
         {kAlertSecondButtonResponse},
         {},
         std::nullopt,
         {"Disconnect Box?"},
         {},
         0,
         {}},
        {"disconnect",
         {CloudContextAction::disconnectProvider, std::nullopt, std::nullopt, K::box},
         {kAlertFirstButtonResponse},
         {},
         std::nullopt,
         {"Disconnect Box?"},
         {"disconnect box"},
         0,
         {}},
        {"disconnect the identity's provider",
         {CloudContextAction::disconnectProvider, "item", storage, std::nullopt},
         {kAlertFirstButtonResponse},
         {},
         std::nullopt,
         {"Disconnect OneDrive?"},
         {"disconnect oneDrive"},
         0,
         {}},
        {"disconnect nothing named",
         {CloudContextAction::disconnectProvider, std::nullopt, std::nullopt, std::nullopt},
         {kAlertFirstButtonResponse},
         {},
         std::nullopt,
         {},
         {},
         0,
         {}},
        {"log out the identity's provider",
         {CloudContextAction::logOutProvider, "item", storage, std::nullopt},
         {kAlertFirstButtonResponse},
         {},
         std::nullopt,
         {"Log Out OneDrive?"},
         {"log out oneDrive"},
         0,
         {}},
        {"log out cancelled",
         {CloudContextAction::logOutProvider, std::nullopt, std::nullopt, K::yandexDisk},
         {kAlertSecondButtonResponse},
         {},
         std::nullopt,
         {"Log Out Yandex Disk?"},
         {},
         0,
         {}},
        {"log out nothing named",
         {CloudContextAction::logOutProvider, std::nullopt, std::nullopt, std::nullopt},
         {kAlertFirstButtonResponse},
         {},
         std::nullopt,
         {},
         {},
         0,
         {}},
        {"forget",
         {CloudContextAction::forgetPassword, "item-5", storage, std::nullopt},
         {kAlertFirstButtonResponse},
         {},
         std::nullopt,
         {"Forget the saved password for Team.tvc?"},
         {"signal item-5"},
         1,
         {}},
        {"forget cancelled",
         {CloudContextAction::forgetPassword, "item-5", storage, std::nullopt},
         {kAlertSecondButtonResponse},
         {},
         std::nullopt,
         {"Forget the saved password for Team.tvc?"},
         {},
         0,
         {}},
        {"forget a file that is no storage",
         {CloudContextAction::forgetPassword, "item-5", cloudActionsItem("Team.txt"), std::nullopt},
         {kAlertFirstButtonResponse},
         {},
         std::nullopt,
         {},
         {},
         0,
         {}},
        {"forget a folder",
         {CloudContextAction::forgetPassword, "item-5", cloudActionsItem("Team.tvc", std::nullopt), std::nullopt},
         {kAlertFirstButtonResponse},
         {},
         std::nullopt,
         {},
         {},
         0,
         {}},
        {"forget without an item",
         {CloudContextAction::forgetPassword, std::nullopt, storage, std::nullopt},
         {kAlertFirstButtonResponse},
         {},
         std::nullopt,
         {},
         {},
         0,
         {}},
        {"connect a new account",
         {CloudContextAction::connectProvider, std::nullopt, std::nullopt, K::dropbox},
         {},
         {},
         std::nullopt,
         {},
         {"tray", "authorize dropbox"},
         0,
         {}},
        {"connect an existing account",
         {CloudContextAction::connectProvider, std::nullopt, std::nullopt, K::dropbox},
         {},
         {K::dropbox},
         std::nullopt,
         {},
         {"tray"},
         0,
         {}},
        {"connect fails",
         {CloudContextAction::connectProvider, std::nullopt, std::nullopt, K::dropbox},
         {},
         {},
         K::dropbox,
         {},
         {"tray", "authorize dropbox"},
         0,
         {"sign-in failed"}},
        {"connect by an item",
         {CloudContextAction::connectProvider, "item", storage, std::nullopt},
         {},
         {},
         std::nullopt,
         {},
         {},
         0,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CloudActionsFixture f;
        // Box and OneDrive are the two providers the disconnect rows act on, so both start out
        // connected.
        f.connected = {K::box, K::oneDrive};
        f.accounts = row.accounts;
        f.failing = row.failing;
        // Rows that expect no question still carry a consenting answer. If the coordinator asked
        // by mistake, the action would go ahead and show up in the calls as well as in the
        // questions.
        f.questions->responses = {row.answers.begin(), row.answers.end()};
        f.act(row.request);
        // Rows that expect no calls pass this wait at once. The settle() after it gives an
        // unwanted call time to arrive before the lists are compared.
        ASSERT_TRUE(pumpUntil([&] { return f.calls.size() >= row.calls.size(); }));
        CoordinatorFixture::settle();
        EXPECT_EQ(f.questionTexts(), row.questions);
        EXPECT_EQ(f.calls, row.calls);
        EXPECT_EQ(f.forgotten.size(), row.forgotten);
        if (row.forgotten) {
            // The password must go under the identifier the cloud password service gave for this
            // file, after a single look-up by its name.
            EXPECT_EQ(f.forgotten[0], *f.identifier);
            EXPECT_EQ(f.locators, std::vector<std::string>{"Team.tvc"});
        }
        EXPECT_EQ(f.record.alerts, row.alerts);
    }
}

// The tray's account rows through the shell's targets: each runs the context
// action of its name, a sign-in without bringing the tray back, and the
// coordinator says when a flow that ran has ended, failed or not.
TEST(WindowCoordinatorCloudActions, TheTraysAccountRowsRunTheContextActionsAndSayWhenTheyEnd) {
    using K = CloudProviderKind;
    using A = CloudAccountAction;
    // There is no list of questions here: the number of scripted answers also says how many
    // questions the row has to show.
    struct Row {
        const char* label;
        A action;
        std::vector<int> answers;
        std::set<K> accounts;
        std::optional<K> failing;
        std::vector<std::string> calls;
        std::vector<std::string> alerts;
        // Counts the announcements that the accounts changed. A sign-in that fails still counts 1,
        // because the flow ran; a cancelled question or an account that is already stored counts
        // 0.
        int changes;
    };
    // Connecting from a row gives only the authorize call, where the same context action gives the
    // tray call first. All rows act on Box, so the calls differ only by action.
    const std::vector<Row> rows = {
        {"connect", A::connect, {}, {}, std::nullopt, {"authorize box"}, {}, 1},
        {"connect fails", A::connect, {}, {}, K::box, {"authorize box"}, {"sign-in failed"}, 1},
        {"connect a stored account", A::connect, {}, {K::box}, std::nullopt, {}, {}, 0},
        {"disconnect", A::disconnect, {kAlertFirstButtonResponse}, {}, std::nullopt, {"disconnect box"}, {}, 1},
        {"disconnect fails",
         A::disconnect,
         {kAlertFirstButtonResponse},
         {},
         K::box,
         {"disconnect box"},
         {"disconnect failed"},
         1},
        {"disconnect cancelled", A::disconnect, {kAlertSecondButtonResponse}, {}, std::nullopt, {}, {}, 0},
        {"log out", A::logOut, {kAlertFirstButtonResponse}, {}, std::nullopt, {"log out box"}, {}, 1},
        {"log out cancelled", A::logOut, {kAlertSecondButtonResponse}, {}, std::nullopt, {}, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CloudActionsFixture f;
        f.accounts = row.accounts;
        f.failing = row.failing;
        f.questions->responses.assign(row.answers.begin(), row.answers.end());
        int changes = 0;
        // Connected before the action starts, so an announcement made early in the flow is counted
        // too.
        QObject::connect(f.coordinator.get(), &AppWindowCoordinator::cloudAccountsChanged, [&changes] { ++changes; });
        ShellWindowTargets targets(*f.coordinator);
        targets.performCloudAccountAction(row.action, K::box);
        ASSERT_TRUE(pumpUntil([&] {
            // The waits are lower bounds, so a row that expects nothing passes them straight away.
            // The settle() that follows lets late work finish, and the exact comparisons then
            // catch a call, an alert or an announcement too many.
            return f.questions->shown.size() >= row.answers.size() && f.calls.size() >= row.calls.size() &&
                   f.record.alerts.size() >= row.alerts.size() && changes >= row.changes;
        }));
        f.settle();
        EXPECT_EQ(f.calls, row.calls);
        EXPECT_EQ(f.record.alerts, row.alerts);
        EXPECT_EQ(changes, row.changes);
    }
}

}  // namespace
}  // namespace tessarine::testing
