// The closed-storage file operation flow over real files, with scripted
// panels and alerts. Whatever reaches the protection service reaches the
// real one (control server, runtime and event rules) as an unprivileged
// user whose file calls pass the rules; what ends before it runs as root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QTimer>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/protection/storage_guard_operation_transaction.h"
#include "app/ui/shell/app_commands.h"
#include "app/ui/shell/storage_file_operation_flow.h"
#include "base/errors/platform_error.h"
#include "guard/protocol/operation_failure.h"
#include "tests/app/ui/shell/scripted_file_operation_services.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/guard/control/running_guard.h"
#include "tests/guard/control/unprivileged_operation_client.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using Action = StorageFileOperationUI::Action;
using Stage = StorageGuardOperationTrace::Stage;

// Compared whole with the alert's text, so it has to match the flow's wording to the letter. Two
// refusals end in it: a notice source whose path now holds another file, and a replacement target
// that has gone.
constexpr const char* kChangedText =
    "The selection or protection state changed. Check the source and destination, then select the files again.";
// Expected for a source in the configured cloud folder, for a source under Library/CloudStorage,
// and for a destination in the configured folder.
constexpr const char* kCloudText =
    "Storage File Operations does not support cloud File Provider items. Manage this item through its provider "
    "instead.";
constexpr const char* kExistsText =
    "An item already exists at the destination. Choose another name or explicitly use Replace Storage File.";

// The open panel and the save panel as a person answers them, in order.
struct ScriptedPanels final : FilePanelPresenter {
    // Both uses of the open panel come through here and are told apart by the title alone, so a
    // changed title fails the check. The checks are EXPECT because ASSERT would put a plain return
    // into a coroutine, which does not compile.
    QCoro::Task<std::vector<std::string>> choose(FilePanelRequest request) override {
        const bool replacing = request.title == "Choose the destination storage to replace.";
        EXPECT_TRUE(replacing || request.title == "Choose the closed storage to change.") << request.title;
        EXPECT_EQ(request.mode, FilePanelRequest::Mode::oneFile);
        EXPECT_EQ(request.extensions, (std::vector<std::string>{"tvc", "tva"}));
        // Noted before the answer is taken, so a panel that is then cancelled still shows up in
        // `asked`.
        asked.push_back(replacing ? "replace" : "change");
        const auto answer = next();
        // An empty list is how the open panel reports a cancel; the save panel below reports the
        // same with an empty optional.
        co_return answer ? std::vector<std::string>{*answer} : std::vector<std::string>{};
    }
    // The returned function holds a pointer to these panels, so they must outlive whatever
    // services keep it. It draws on the same queue as choose(): for a rename with answers {source,
    // destination}, the open panel takes the first and this one the second.
    std::function<QCoro::Task<std::optional<std::string>>(std::string, std::string)> destination() {
        return [this](std::string folder, std::string name) -> QCoro::Task<std::optional<std::string>> {
            asked.push_back("destination " + folder + " " + name);
            co_return next();
        };
    }
    std::optional<std::string> next() {
        // An exhausted queue counts as a cancel, so a test that scripts too few answers ends its
        // flow instead of waiting for one.
        if (answers.empty()) return std::nullopt;
        // Copied before pop_front(), which destroys the element that front() refers to.
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> asked;
};

// Writes a small text file, creating missing parent folders first. An existing file is truncated
// and keeps its inode, so a test that needs a different file at the same path must remove the old
// one before calling this. The stream is a temporary, closed at the end of its statement, so the
// content is on disk when the path is returned.
std::string makeStorage(const std::string& path, const std::string& content = "storage") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
    return path;
}

// Gives 0 when the file cannot be read with stat, so a missing destination does not match the
// inode taken earlier from an existing source.
ino_t inodeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Takes the file's identity as it is at this moment, the way a notice would carry it. The file
// must exist at the call because the capture is dereferenced at once. Tests then remove or swap
// the file to make the identity stale.
StorageGuardDeniedSource deniedSourceOf(const std::string& path) {
    StorageGuardOperationSpec spec;
    spec.sourcePath = path;
    return {path, captureStorageGuardOperation(spec)->spec.source};
}

// One flow's panels, alerts and files in `directory`. Without a service the
// flow ends at the inspection, before which most refusals come.
struct FlowFixture {
    // An empty `where` picks the fixture's own temporary folder; the guarded tests pass the
    // mounted volume instead. The callbacks capture `this`, so a fixture has to stay at one
    // address for its lifetime.
    explicit FlowFixture(const std::string& where = {}) : directory(where.empty() ? own.path() : where) {
        services.onChooseDestination = panels.destination();
        services.onIsTerminating = [this] { return terminating; };
        services.onActivate = [this] { ++activations; };
        // The emptiness check matters because any path starts with an empty string: without it,
        // each file would count as cloud-synced by default. `cloudFolder` is read at the call, so
        // a test may set it after the flow was made.
        services.onIsInCloudSyncFolder = [this](const std::string& path) {
            return !cloudFolder.empty() && path.starts_with(cloudFolder);
        };
        // Answers that no provider owns the file, whatever the URL. The refusal of
        // Library/CloudStorage/a.tvc further down therefore cannot come from this lookup.
        services.onFileProviderDomain = [](const StorageURL&) { return std::nullopt; };
        makeFlow();
    }
    // The inspection, the guarded execution and the Trash through the service
    // at `endpoint`, each request recorded on its way.
    void useStorageGuard(const StorageGuardClientEndpoint& endpoint) {
        // Comes before the two wrappers, because they wrap the functions installed at that moment.
        services.useStorageGuard(endpoint);
        // The init-capture copies the present function before the assignment replaces it; calling
        // services.onInspect inside would make the lambda call itself. The spec is recorded before
        // it is moved on, as a moved-from spec would be worthless to the checks.
        services.onInspect = [this, inspect = services.onInspect](StorageGuardOperationSpec spec) {
            inspected.push_back(spec);
            return inspect(std::move(spec));
        };
        services.onExecute = [this, execute = services.onExecute](
                                 std::shared_ptr<const StorageGuardOperationCapture> capture,
                                 std::shared_ptr<StorageGuardOperationTrace> trace) {
            // Read before the capture is moved into the real call, which leaves the pointer empty.
            executed.push_back(capture->spec);
            execute(std::move(capture), std::move(trace));
        };
        // The flow made by the constructor holds a copy of the services from before these changes,
        // so a new one is needed to use them.
        makeFlow();
    }
    // The flow gets a copy of `services`. A callback replaced later has no effect until this is
    // called again, whereas the state the callbacks read through `this`, such as `terminating`,
    // stays live.
    void makeFlow() {
        flow = std::make_unique<StorageFileOperationFlow>(
            std::make_shared<testing::ScriptedFileOperationServices>(services));
    }

    std::string file(const std::string& name) const { return directory + "/" + name; }
    // Starts a flow and waits until it has ended.
    bool run(Action action, std::optional<std::string> source = std::nullopt,
             std::optional<StorageGuardDeniedSource> denied = std::nullopt,
             std::optional<StorageGuardDeniedSource> target = std::nullopt) {
        // When begin() refuses while nothing is running, the loop below ends at once and the
        // refusal is returned to the test.
        const bool started = flow->begin(action, std::move(source), std::move(denied), std::move(target));
        // A limit on a hung flow: after 30 seconds the loop gives up and the check below it
        // reports the flow as still working. The steady clock keeps a change of the system time
        // from moving the limit.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (flow->isWorking() && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_FALSE(flow->isWorking());
        return started;
    }
    // The text of the last alert, whatever its kind. After a flow that showed just its
    // confirmation this is the confirmation's text, so tests check the number of alerts as well.
    std::string failureText() const {
        return presenter.shown.empty() ? std::string() : presenter.shown.back().informativeText.toStdString();
    }

    // Declared ahead of `directory`, whose initialiser asks it for its path; members are built in
    // declaration order.
    testing::TemporaryFolder own;
    std::string directory;
    testing::ScriptedAlertPresenter presenter;
    ScriptedPanels panels;
    // Takes the presenter and the panels by reference, so both are declared above it.
    testing::ScriptedFileOperationServices services{presenter, panels};
    bool terminating = false;
    int activations = 0;
    std::vector<StorageGuardOperationSpec> inspected;
    std::vector<StorageGuardOperationSpec> executed;
    std::string cloudFolder;
    // Declared last and so destroyed first, while the panels, presenter and recording vectors its
    // callbacks reach still exist.
    std::unique_ptr<StorageFileOperationFlow> flow;
};

// A missing file reads as an empty string, so comparing with a non-empty text also proves that the
// file is there.
std::string flowFileContent(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Set to 1 by the parent test for its child processes. Without it the guarded tests skip
// themselves, which keeps an ordinary run from starting them directly.
constexpr const char* kGuardedFlowChild = "TESSARINE_TEST_GUARDED_FLOW_CHILD";

// The flows as the user 65534 on a volume of its own (so that its Trash is
// ".Trash-65534" at the top), with an open storage (leased for its mount)
// beside its files.
class GuardedStorageFileOperationFlow : public guard_testing::UnprivilegedOperationClient {
protected:
    void SetUp() override {
        if (!std::getenv(kGuardedFlowChild)) GTEST_SKIP() << "runs as the child of StorageFileOperationFlow";
        UnprivilegedOperationClient::SetUp();
        // A skip or a fatal failure in the base's SetUp returns from that function alone, so it
        // has to be looked for here before the volume and endpoint are used.
        if (IsSkipped() || HasFatalFailure()) return;
        // By now the process must have given up root; otherwise the flows below would be tested as
        // the wrong user.
        ASSERT_NE(::geteuid(), 0u);
        // Made after the change of user, so the fixture's own temporary folder is created by the
        // unprivileged user too.
        fixture = std::make_unique<FlowFixture>(volume->point());
        fixture->useStorageGuard(endpoint);
    }
    void whileRoot() override {
        // Mounting needs root. The volume's top belongs to 65534 with mode 0755, so the flows can
        // create files there, and their .Trash-65534 folder, after root is given up.
        volume = std::make_unique<testing::ScopedTmpfs>(folder.file("files"), "size=4m,mode=0755,uid=65534,gid=65534");
        ASSERT_TRUE(volume->mounted());
        leased = leaseOpenStorage(openStorage());
        ASSERT_TRUE(leased);
    }
    void backAsRoot() override {
        // The lease is empty when the set-up ended before it was taken, for instance by a skip.
        if (leased) releaseOpenStorage(*leased);
    }
    void TearDown() override {
        // googletest runs TearDown after a skipped SetUp as well, where these resets find nothing
        // to do. The flow goes first, while the service it talks to is still up; the volume goes
        // last, because unmounting needs root just as mounting did.
        fixture.reset();
        UnprivilegedOperationClient::TearDown();
        volume.reset();
    }
    // The volume is mounted at "files" in the base's folder, so this is open.tvc at the top of the
    // volume, next to the files the flows handle.
    std::string openStorage() const { return folder.file("files/open.tvc"); }

    std::unique_ptr<testing::ScopedTmpfs> volume;
    std::optional<StorageGuardMountLease> leased;
    std::unique_ptr<FlowFixture> fixture;
};

TEST(StorageFileOperationFlow, FlowsThatReachTheServiceRunAsAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "the control server starts as root only";
    // The names are matched by hand with the TEST_F cases below. A guarded test added without its
    // name here would be skipped in an ordinary run and so never tested.
    for (const char* name : {"CancellingAPanelOrTheConfirmationEndsSilently", "ACompletedRenameMovesExactlyThatFile",
                             "TrashMovesTheStorageIntoTheUsersTrash", "ReplaceFromTheMenuAsksTwiceAndFromANoticeOnce",
                             "RefusalsShowTheirTextAndChangeNothing"}) {
        // The child starts as user 0 because its set-up still has to mount the volume; it gives up
        // root before the test body.
        const auto run = guard_testing::runOwnTestAs(0, std::string("GuardedStorageFileOperationFlow.") + name,
                                                     {std::string(kGuardedFlowChild) + "=1"});
        EXPECT_TRUE(run.passed) << name << "\n" << run.output;
    }
}

TEST(StorageFileOperationFlow, BeginRefusesConflictingRequestsAndASecondFlow) {
    FlowFixture fixture;
    const StorageGuardDeniedSource denied = deniedSourceOf(makeStorage(fixture.file("a.tvc")));
    // Three pairs for each of the four actions: path with notice source, notice source with
    // target, and path with target. Replace is included, so a target is refused there too once a
    // source comes with it.
    for (const Action action : {Action::trash, Action::deletion, Action::rename, Action::replace}) {
        EXPECT_FALSE(fixture.flow->begin(action, fixture.file("b.tvc"), denied, std::nullopt));
        EXPECT_FALSE(fixture.flow->begin(action, std::nullopt, denied, denied));
        EXPECT_FALSE(fixture.flow->begin(action, fixture.file("b.tvc"), std::nullopt, denied));
    }
    // A target alone is refused for trash, whereas the same arguments with replace start a flow
    // further down.
    EXPECT_FALSE(fixture.flow->begin(Action::trash, std::nullopt, std::nullopt, denied));
    EXPECT_FALSE(fixture.flow->isWorking());
    // A refused request must not bring the application forward either.
    EXPECT_EQ(fixture.activations, 0);

    // With no arguments this rename would be a valid request, so the refusal can be put down to
    // the termination.
    fixture.terminating = true;
    EXPECT_FALSE(fixture.flow->begin(Action::rename, std::nullopt, std::nullopt, std::nullopt));
    fixture.terminating = false;

    // A replacement target alone starts (then waits in the panel), and while
    // it runs nothing else starts.
    bool secondStarted = true;
    // One cancel for the open panel, which lets the accepted flow finish without an alert.
    fixture.panels.answers = {std::nullopt};
    // Calls begin() directly because run() would process events until the flow had ended, leaving
    // no working flow to test the second request against.
    EXPECT_TRUE(fixture.flow->begin(Action::replace, std::nullopt, std::nullopt, denied));
    EXPECT_TRUE(fixture.flow->isWorking());
    secondStarted = fixture.flow->begin(Action::rename, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(secondStarted);
    // One activation for the accepted flow and none for the rename that was turned away.
    EXPECT_EQ(fixture.activations, 1);
    EXPECT_TRUE(testing::eventually([&] {
        QCoreApplication::processEvents();
        return !fixture.flow->isWorking();
    }));
    EXPECT_TRUE(fixture.presenter.shown.empty());
}

// Cancelling a panel or the confirmation ends the flow without an alert;
// the service was asked (after the confirmation's cancel) but gave no permit.
TEST_F(GuardedStorageFileOperationFlow, CancellingAPanelOrTheConfirmationEndsSilently) {
    FlowFixture& f = *fixture;
    {
        SCOPED_TRACE("open panel");
        // No answers are scripted, so the open panel is cancelled.
        EXPECT_TRUE(f.run(Action::deletion));
        EXPECT_TRUE(f.presenter.shown.empty());
        EXPECT_EQ(f.panels.asked, std::vector<std::string>{"change"});
        EXPECT_EQ(f.flow->lastTrace()->stage(), Stage::selection);
    }
    {
        SCOPED_TRACE("destination panel");
        f.panels.asked.clear();
        // One answer for two panels: the open panel gets the file and the destination panel finds
        // the queue empty.
        f.panels.answers = {makeStorage(f.file("a.tvc"))};
        EXPECT_TRUE(f.run(Action::rename));
        // The destination panel is offered the source's own folder and name as its starting point.
        EXPECT_EQ(f.panels.asked, (std::vector<std::string>{"change", "destination " + f.directory + " a.tvc"}));
        EXPECT_TRUE(f.presenter.shown.empty());
    }
    {
        SCOPED_TRACE("confirmation");
        const std::string source = f.file("a.tvc");
        f.presenter.responses = {kAlertSecondButtonResponse};
        // The source is given, so no panel opens and the flow goes straight to the inspection. The
        // file is the one the block above made.
        EXPECT_TRUE(f.run(Action::deletion, source));
        ASSERT_EQ(f.presenter.shown.size(), 1u);
        EXPECT_EQ(f.presenter.shown[0].message.toStdString(), "Confirm storage file operation");
        // The fixture is shared by the three blocks, so a count of one also shows that the two
        // cancelled panels did not reach the inspection.
        EXPECT_EQ(f.inspected.size(), 1u);
        EXPECT_TRUE(f.executed.empty());
        EXPECT_EQ(f.flow->lastTrace()->stage(), Stage::confirmation);
    }
    EXPECT_TRUE(std::filesystem::exists(f.file("a.tvc")));
    EXPECT_EQ(prepared, 0);
    EXPECT_EQ(allowedCalls, 0);
}

// The guarded execution renames the captured file into another folder, with
// the one call the permit lets through.
TEST_F(GuardedStorageFileOperationFlow, ACompletedRenameMovesExactlyThatFile) {
    FlowFixture& f = *fixture;
    const std::string source = makeStorage(f.file("a.tvc"));
    const std::string neighbour = makeStorage(f.file("b.tva"));
    // A rename keeps the inode, while a copy followed by a delete would give the destination a new
    // one. Comparing the two later proves that this very file was moved.
    const ino_t moved = inodeOf(source);
    const std::string destination = f.file("sub/renamed.tvc");
    std::filesystem::create_directory(f.file("sub"));
    f.panels.answers = {source, destination};
    f.presenter.responses = {kAlertFirstButtonResponse};
    EXPECT_TRUE(f.run(Action::rename));
    ASSERT_EQ(f.presenter.shown.size(), 1u) << "the confirmation only: " << f.failureText();
    EXPECT_EQ(f.presenter.shown[0].buttons.at(0).title.toStdString(), "Continue");
    ASSERT_EQ(f.executed.size(), 1u);
    EXPECT_EQ(f.executed[0].action, StorageGuardOperationSpec::Action::rename);
    // What is carried out equals, field for field, what was inspected before the person confirmed
    // it.
    EXPECT_EQ(f.executed[0], f.inspected.at(0));
    EXPECT_EQ(inodeOf(destination), moved);
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ(flowFileContent(neighbour), "storage");
    EXPECT_EQ(allowedCalls, 1);
    EXPECT_EQ(finished, 1) << "the receipt said the permit was used";
    EXPECT_EQ(f.flow->lastTrace()->stage(), Stage::complete);
}

TEST_F(GuardedStorageFileOperationFlow, TrashMovesTheStorageIntoTheUsersTrash) {
    FlowFixture& f = *fixture;
    const std::string source = makeStorage(f.file("a.tva"));
    const ino_t moved = inodeOf(source);
    const std::string trash = f.file(".Trash-" + std::to_string(guard_testing::kUnprivilegedUid));
    f.presenter.responses = {kAlertFirstButtonResponse};
    EXPECT_TRUE(f.run(Action::trash, source));
    ASSERT_EQ(f.inspected.size(), 1u);
    EXPECT_EQ(f.inspected[0].action, StorageGuardOperationSpec::Action::trash);
    // The spec names the folder that receives the file, not the final path; the name inside it is
    // checked below.
    EXPECT_EQ(f.inspected[0].destinationPath, trash + "/files");
    ASSERT_EQ(f.presenter.shown.size(), 1u) << f.failureText();
    // The confirmation's first button names the action: "Move to Trash" here, "Continue" for a
    // rename and "Replace" for a replacement.
    EXPECT_EQ(f.presenter.shown[0].buttons.at(0).title.toStdString(), "Move to Trash");
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ(inodeOf(trash + "/files/a.tva"), moved);
    // The path is relative because this Trash sits at the top of the volume that holds the file.
    // Just the beginning is compared, as the deletion date that follows changes with each run.
    EXPECT_TRUE(flowFileContent(trash + "/info/a.tva.trashinfo").starts_with("[Trash Info]\nPath=a.tva\n"));
    EXPECT_EQ(allowedCalls, 1);
}

TEST_F(GuardedStorageFileOperationFlow, ReplaceFromTheMenuAsksTwiceAndFromANoticeOnce) {
    FlowFixture& f = *fixture;
    {
        SCOPED_TRACE("menu");
        const std::string replacing = makeStorage(f.file("new.tvc"), "new");
        const std::string replaced = makeStorage(f.file("old.tvc"), "old");
        // The first answer is the file that moves, the second the one it takes the place of.
        f.panels.answers = {replacing, replaced};
        f.presenter.responses = {kAlertFirstButtonResponse};
        EXPECT_TRUE(f.run(Action::replace));
        EXPECT_EQ(f.panels.asked, (std::vector<std::string>{"change", "replace"}));
        ASSERT_EQ(f.executed.size(), 1u) << f.failureText();
        EXPECT_TRUE(f.executed[0].replacement.has_value());
        EXPECT_EQ(f.presenter.shown.at(0).buttons.at(0).title.toStdString(), "Replace");
        EXPECT_EQ(flowFileContent(replaced), "new");
        EXPECT_FALSE(std::filesystem::exists(replacing));
    }
    {
        SCOPED_TRACE("notice");
        // The panels and alerts are cleared between the halves but `inspected` is not, so the
        // second request is found at index 1.
        f.panels.asked.clear();
        f.presenter.shown.clear();
        const std::string replacing = makeStorage(f.file("newer.tvc"), "newer");
        // Captured after the first half, so this is the identity of the file that was new.tvc and
        // now lives at old.tvc.
        const StorageGuardDeniedSource target = deniedSourceOf(f.file("old.tvc"));
        f.panels.answers = {replacing};
        f.presenter.responses = {kAlertFirstButtonResponse};
        EXPECT_TRUE(f.run(Action::replace, std::nullopt, std::nullopt, target));
        EXPECT_EQ(f.panels.asked, std::vector<std::string>{"change"});
        ASSERT_EQ(f.inspected.size(), 2u);
        EXPECT_EQ(f.inspected[1].destinationPath, target.path);
        // The identity from the notice is passed on unchanged rather than read again from the
        // path, so a file swapped in later would not match it.
        EXPECT_TRUE(f.inspected[1].replacement->sameInEveryField(target.node));
        ASSERT_EQ(f.presenter.shown.size(), 1u) << f.failureText();
        EXPECT_EQ(flowFileContent(target.path), "newer");
    }
    EXPECT_EQ(allowedCalls, 2);
}

// Each refusal shows its failure text and changes no file; only an open
// storage is refused by the service itself, the rest before it is asked.
TEST_F(GuardedStorageFileOperationFlow, RefusalsShowTheirTextAndChangeNothing) {
    struct Case {
        const char* name;
        // Arranges the files and answers, runs the flow on the fixture it is handed and returns
        // what begin() said.
        std::function<bool(FlowFixture&)> start;
        std::string title;
        std::string text;
        bool inspected;
    };
    const std::string generalTitle = "Storage file operation could not be verified";
    const std::string open = openStorage();
    const std::vector<Case> cases = {
        {"rename onto an existing name",
         [](FlowFixture& f) {
             f.panels.answers = {makeStorage(f.file("a.tvc")), makeStorage(f.file("b.tvc"))};
             return f.run(Action::rename);
         },
         generalTitle, kExistsText, false},
        {"notice source replaced by another file at its path",
         [](FlowFixture& f) {
             const std::string path = makeStorage(f.file("c.tvc"));
             // The identity is taken from the first c.tvc. other.tvc is created between its
             // removal and the new c.tvc, so if the file system hands out the freed inode number
             // again, other.tvc gets it and the new file still differs.
             const StorageGuardDeniedSource denied = deniedSourceOf(path);
             std::filesystem::remove(path);
             makeStorage(f.file("other.tvc"));
             makeStorage(path, "another");
             return f.run(Action::deletion, std::nullopt, denied);
         },
         generalTitle, kChangedText, false},
        {"replacement target gone",
         [](FlowFixture& f) {
             const std::string path = makeStorage(f.file("gone.tvc"));
             const StorageGuardDeniedSource target = deniedSourceOf(path);
             std::filesystem::remove(path);
             // b.tvc comes from the first case and is a valid source, which leaves the missing
             // target as the reason for the refusal.
             f.panels.answers = {f.file("b.tvc")};
             return f.run(Action::replace, std::nullopt, std::nullopt, target);
         },
         generalTitle, kChangedText, false},
        {"an open storage among the files",
         [open](FlowFixture& f) {
             // Had a confirmation appeared, this answer would have accepted it. An empty
             // `executed` therefore shows that the inspection itself stopped the deletion.
             f.presenter.responses = {kAlertFirstButtonResponse};
             return f.run(Action::deletion, open);
         },
         "An open storage is protected",
         "Safely eject the storages affected by this operation before deleting, moving or renaming their files or "
         "parent folders.",
         true},
        {"a configured cloud-sync folder",
         [](FlowFixture& f) {
             f.cloudFolder = f.file("Cloud");
             return f.run(Action::deletion, makeStorage(f.file("Cloud/a.tvc")));
         },
         generalTitle, kCloudText, false},
        {"a provider folder the lookup does not know",
         [](FlowFixture& f) { return f.run(Action::deletion, makeStorage(f.file("Library/CloudStorage/a.tvc"))); },
         generalTitle, kCloudText, false},
        {"a destination in a cloud-sync folder",
         [](FlowFixture& f) {
             f.cloudFolder = f.file("Cloud");
             // The source lies outside the cloud folder, so the destination alone decides this
             // case.
             f.panels.answers = {f.file("a.tvc"), f.file("Cloud/d.tvc")};
             return f.run(Action::rename);
         },
         generalTitle, kCloudText, false},
        {"not a storage file", [](FlowFixture& f) { return f.run(Action::deletion, makeStorage(f.file("a.txt"))); },
         generalTitle,
         "The result could not be confirmed. Check the source and destination before trying again. No automatic "
         "retry was made.",
         false},
    };
    // The cases share the volume: later ones use files earlier ones made.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case starts with no alerts, requests or cloud folder, while the
        // files stay on the shared volume.
        FlowFixture f(volume->point());
        f.useStorageGuard(endpoint);
        // The counter belongs to the test and not to the fixture, so the case is judged by its
        // change.
        const int prepares = prepared;
        EXPECT_TRUE(c.start(f));
        ASSERT_EQ(f.presenter.shown.size(), 1u) << "the failure alert, never a confirmation";
        EXPECT_EQ(f.presenter.shown[0].message.toStdString(), c.title);
        EXPECT_EQ(f.failureText(), c.text);
        EXPECT_EQ(f.inspected.size(), c.inspected ? 1u : 0u);
        EXPECT_TRUE(f.executed.empty());
        EXPECT_EQ(prepared, prepares);
    }
    EXPECT_EQ(allowedCalls, 0);
    // c.tvc holds "another" because its case wrote that itself. The rest still have makeStorage's
    // default text, including b.tvc, which was both a refused rename destination and a refused
    // replacement source.
    for (const char* name : {"a.tvc", "b.tvc", "c.tvc", "other.tvc", "Cloud/a.tvc", "a.txt"})
        EXPECT_EQ(flowFileContent(fixture->file(name)), std::string(name) == "c.tvc" ? "another" : "storage") << name;
    EXPECT_EQ(flowFileContent(open), "storage");
    EXPECT_FALSE(std::filesystem::exists(fixture->file("Cloud/d.tvc")));
}

// The failure alert is modal while the flow still counts as working: the
// menu's file operations stay disabled and no second flow starts from the
// menu or a notice until it is dismissed.
TEST(StorageFileOperationFlow, NoFlowStartsWhileTheFailureAlertIsOpen) {
    struct ProbingPresenter final : AlertPresenter {
        int runModal(const AlertContent&) override {
            // The probes run inside the modal call, which is the moment in question: the flow is
            // waiting for this function to return.
            workingWhileShown = flow->isWorking();
            menuEnabledWhileShown = menu->menuAction()->isEnabled();
            // The third entry is the rename. Triggering it should do nothing; if it did start a
            // flow, the open panel would leave a note in `panels.asked`.
            menu->actions().at(2)->trigger();
            refused = !flow->begin(Action::rename, std::nullopt, std::nullopt, std::nullopt);
            return kAlertFirstButtonResponse;
        }
        // Required by the interface; this test looks at runModal() alone.
        QCoro::Task<int> runModalSession(AlertContent, std::stop_token, std::function<bool()>) override {
            co_return kAlertAbortResponse;
        }
        // Filled in after construction, since the presenter has to exist before the flow and the
        // flow before the menu.
        StorageFileOperationFlow* flow = nullptr;
        QMenu* menu = nullptr;
        bool workingWhileShown = false;
        // Like the other two results, it starts with the value the test rejects, so the test fails
        // if the alert is never shown.
        bool menuEnabledWhileShown = true;
        bool refused = false;
    } presenter;
    ScriptedPanels panels;
    // No protection service is connected, so the flow fails at the inspection and brings up the
    // alert under test.
    auto services = std::make_shared<testing::ScriptedFileOperationServices>(presenter, panels);
    services->onChooseDestination = panels.destination();
    StorageFileOperationFlow flow(services);
    testing::FakeManager volumes;
    testing::ScriptedAlertPresenter ejectAlerts;
    AppCommands commands({*volumes.manager, ejectAlerts, nullptr, nullptr, nullptr, nullptr, &flow, {}, {}});
    presenter.flow = &flow;
    presenter.menu = &commands.storageFileOperations;
    EXPECT_TRUE(commands.storageFileOperations.menuAction()->isEnabled());
    testing::TemporaryFolder files;
    // The source is passed in, so this flow opens no panel and `panels.asked` stays empty unless
    // the menu starts another one.
    EXPECT_TRUE(flow.begin(Action::deletion, makeStorage(files.file("a.tvc")), std::nullopt, std::nullopt));
    EXPECT_TRUE(testing::eventually([&] {
        QCoreApplication::processEvents();
        return !flow.isWorking();
    }));
    EXPECT_TRUE(presenter.workingWhileShown);
    EXPECT_FALSE(presenter.menuEnabledWhileShown);
    EXPECT_TRUE(presenter.refused);
    EXPECT_TRUE(panels.asked.empty()) << "the menu's rename never started";
    EXPECT_TRUE(commands.storageFileOperations.menuAction()->isEnabled());
}

// The save panel is a file dialog that leaves the event loop running: the
// flow waits for its answer, and a cancel answers none.
TEST(StorageFileOperationPanels, TheSavePanelAnswersTheChosenFileOrNone) {
    testing::TemporaryFolder files;
    makeStorage(files.file("a.tvc"));
    const auto answerWith = [](std::function<void(QFileDialog&)> answer) {
        // Queued before the panel is opened and run once the event loop turns inside waitFor().
        // `answer` is copied into the timer's lambda because this function has returned by then.
        QTimer::singleShot(0, [answer] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (auto* panel = qobject_cast<QFileDialog*>(window); panel && panel->isVisible()) answer(*panel);
        });
    };
    std::string folder;
    answerWith([&](QFileDialog& panel) {
        // Read while the panel is open, to check that it starts in the folder it was given.
        folder = panel.directory().absolutePath().toStdString();
        panel.selectFile(QString::fromStdString(files.file("renamed.tvc")));
        testing::saveWindowScreenshot(panel, "storage-file-operation-save-panel");
        // accept() is protected in QFileDialog and public in QDialog. The cast makes the call
        // compile, and being virtual it still runs the file dialog's version.
        static_cast<QDialog&>(panel).accept();
    });
    EXPECT_EQ(QCoro::waitFor(chooseStorageDestination(files.path(), "a.tvc")), files.file("renamed.tvc"));
    EXPECT_EQ(folder, files.path());

    answerWith([](QFileDialog& panel) { panel.reject(); });
    EXPECT_EQ(QCoro::waitFor(chooseStorageDestination(files.path(), "a.tvc")), std::nullopt);
}

// A real protection service inspects each operation and the person
// confirms it; as root the administrator's approval is refused (root is
// never approved by itself), and no file changes. A user's approved
// operations are tested against the service itself, through polkit.
TEST(StorageFileOperationFlow, ALiveServiceInspectsEveryOperationAndRootGetsNoApproval) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    guard_testing::RunningGuard guard;
    ASSERT_TRUE(guard.ready()) << guard.log();
    // The service's readiness follows every mount of the machine: a run that
    // met its directory index being rebuilt ends at the inspection or as
    // unavailable, and is taken again.
    const std::string unavailable =
        "The protection service could not authorize or confirm this action. Check Storage File Protection in "
        "Settings; an updated, ready guard is required.";
    for (const Action action : {Action::trash, Action::deletion, Action::rename, Action::replace}) {
        std::unique_ptr<FlowFixture> run;
        std::string source, other, trashFiles;
        // Another attempt is made while fewer than two alerts were shown or the last one says the
        // service is unavailable. A flow that ends at the inspection shows one alert and is
        // repeated; a confirmation followed by the refused approval shows two and ends the loop.
        // After ten attempts the checks below judge the last one.
        for (int attempt = 0;
             attempt < 10 && (!run || run->presenter.shown.size() < 2 || run->failureText() == unavailable);
             ++attempt) {
            // Waits between attempts and not before the first, so at most nine times, or 2.7
            // seconds for an action.
            if (run) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            run = std::make_unique<FlowFixture>();
            run->useStorageGuard(guard.endpoint());
            // As root the Trash is refused before the service is asked; its own folder stands in.
            trashFiles = run->file("Trash/files");
            // Set after useStorageGuard(), which installs a Trash lookup of its own, and before
            // makeFlow(), which copies the services into the flow.
            run->services.onResolveTrash = [trashFiles](const std::string&) { return trashFiles; };
            std::filesystem::create_directories(trashFiles);
            run->makeFlow();
            source = makeStorage(run->file("a.tvc"), "a");
            other = makeStorage(run->file("b.tvc"), "b");
            // A rename needs a destination name that is free, a replacement an existing file.
            // Trash and deletion ask for the source alone and leave the second answer unused.
            run->panels.answers = {source, action == Action::rename ? run->file("c.tvc") : other};
            // One answer for the confirmation and one to dismiss the failure alert.
            run->presenter.responses = {kAlertFirstButtonResponse, kAlertFirstButtonResponse};
            EXPECT_TRUE(run->run(action));
        }
        FlowFixture& fixture = *run;
        ASSERT_EQ(fixture.presenter.shown.size(), 2u)
            << "the confirmation, then the failure: " << fixture.failureText();
        EXPECT_EQ(fixture.failureText(), "Administrator authorization was not granted.");
        EXPECT_EQ(fixture.flow->lastTrace()->stage(), Stage::authorization);
        EXPECT_EQ(flowFileContent(source), "a");
        EXPECT_EQ(flowFileContent(other), "b");
        EXPECT_FALSE(std::filesystem::exists(fixture.file("c.tvc")));
        EXPECT_TRUE(std::filesystem::is_empty(trashFiles));
        EXPECT_EQ(fixture.executed.size(), 1u) << "the transaction ran, and stopped at the approval";
    }
}

}  // namespace
}  // namespace tessarine
