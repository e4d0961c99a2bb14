// The closed-storage file operation flow over real files, with scripted
// panels and alerts and a stand-in for the service's inspection and the
// guarded execution.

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

#include "app/protection/storage_guard_operation_transaction.h"
#include "app/ui/shell/app_commands.h"
#include "app/ui/shell/storage_file_operation_flow.h"
#include "base/errors/platform_error.h"
#include "guard/protocol/operation_failure.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

using Action = StorageFileOperationUI::Action;
using Stage = StorageGuardOperationTrace::Stage;

constexpr const char* kChangedText =
    "The selection or protection state changed. Check the source and destination, then select the files again.";
constexpr const char* kCloudText =
    "Storage File Operations does not support cloud File Provider items. Manage this item through its provider "
    "instead.";
constexpr const char* kExistsText =
    "An item already exists at the destination. Choose another name or explicitly use Replace Storage File.";

// The open panel and the save panel as a person answers them, in order.
struct ScriptedPanels final : FilePanelPresenter {
    QCoro::Task<std::vector<std::string>> choose(FilePanelRequest request) override {
        const bool replacing = request.title == "Choose the destination storage to replace.";
        EXPECT_TRUE(replacing || request.title == "Choose the closed storage to change.") << request.title;
        EXPECT_EQ(request.mode, FilePanelRequest::Mode::oneFile);
        EXPECT_EQ(request.extensions, (std::vector<std::string>{"tvc", "tva"}));
        asked.push_back(replacing ? "replace" : "change");
        const auto answer = next();
        co_return answer ? std::vector<std::string>{*answer} : std::vector<std::string>{};
    }
    std::function<QCoro::Task<std::optional<std::string>>(std::string, std::string)> destination() {
        return [this](std::string folder, std::string name) -> QCoro::Task<std::optional<std::string>> {
            asked.push_back("destination " + folder + " " + name);
            co_return next();
        };
    }
    std::optional<std::string> next() {
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> asked;
};

std::string makeStorage(const std::string& path, const std::string& content = "storage") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
    return path;
}

ino_t inodeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

StorageGuardDeniedSource deniedSourceOf(const std::string& path) {
    StorageGuardOperationSpec spec;
    spec.sourcePath = path;
    return {path, captureStorageGuardOperation(spec)->spec.source};
}

struct FlowFixture {
    FlowFixture() {
        flow = std::make_unique<StorageFileOperationFlow>(StorageFileOperationServices{
            presenter, panels, panels.destination(), [this] { return terminating; }, [this] { ++activations; },
            [this](StorageGuardOperationSpec spec) -> QCoro::Task<> {
                inspected.push_back(spec);
                if (inspectionError) std::rethrow_exception(inspectionError);
                co_return;
            },
            [this](std::shared_ptr<const StorageGuardOperationCapture> capture,
                   std::shared_ptr<StorageGuardOperationTrace>) {
                // Stands in for the guarded call, which this process (root) may not make.
                executed.push_back(capture->spec);
                if (capture->spec.destinationPath)
                    std::filesystem::rename(capture->spec.sourcePath, *capture->spec.destinationPath);
                else
                    std::filesystem::remove(capture->spec.sourcePath);
            },
            [this](const std::string& path) { return !cloudFolder.empty() && path.starts_with(cloudFolder); },
            [](const StorageURL&) { return std::nullopt; }, [this](const std::string&) { return trashFiles; }});
    }

    // Starts a flow and waits until it has ended.
    bool run(Action action, std::optional<std::string> source = std::nullopt,
             std::optional<StorageGuardDeniedSource> denied = std::nullopt,
             std::optional<StorageGuardDeniedSource> target = std::nullopt) {
        const bool started = flow->begin(action, std::move(source), std::move(denied), std::move(target));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (flow->isWorking() && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_FALSE(flow->isWorking());
        return started;
    }
    std::vector<std::string> shownTexts() const {
        std::vector<std::string> texts;
        for (const auto& alert : presenter.shown) texts.push_back(alert.informativeText.toStdString());
        return texts;
    }
    std::string failureText() const {
        return presenter.shown.empty() ? std::string() : presenter.shown.back().informativeText.toStdString();
    }

    testing::TemporaryFolder files;
    testing::ScriptedAlertPresenter presenter;
    ScriptedPanels panels;
    bool terminating = false;
    int activations = 0;
    std::exception_ptr inspectionError;
    std::vector<StorageGuardOperationSpec> inspected;
    std::vector<StorageGuardOperationSpec> executed;
    std::string cloudFolder;
    std::string trashFiles = files.file("Trash/files");
    std::unique_ptr<StorageFileOperationFlow> flow;
};

TEST(StorageFileOperationFlow, BeginRefusesConflictingRequestsAndASecondFlow) {
    FlowFixture fixture;
    const StorageGuardDeniedSource denied = deniedSourceOf(makeStorage(fixture.files.file("a.tvc")));
    for (const Action action : {Action::trash, Action::deletion, Action::rename, Action::replace}) {
        EXPECT_FALSE(fixture.flow->begin(action, fixture.files.file("b.tvc"), denied, std::nullopt));
        EXPECT_FALSE(fixture.flow->begin(action, std::nullopt, denied, denied));
        EXPECT_FALSE(fixture.flow->begin(action, fixture.files.file("b.tvc"), std::nullopt, denied));
    }
    EXPECT_FALSE(fixture.flow->begin(Action::trash, std::nullopt, std::nullopt, denied));
    EXPECT_FALSE(fixture.flow->isWorking());
    EXPECT_EQ(fixture.activations, 0);

    fixture.terminating = true;
    EXPECT_FALSE(fixture.flow->begin(Action::rename, std::nullopt, std::nullopt, std::nullopt));
    fixture.terminating = false;

    // A replacement target alone starts (then waits in the panel), and while
    // it runs nothing else starts.
    bool secondStarted = true;
    fixture.panels.answers = {std::nullopt};
    EXPECT_TRUE(fixture.flow->begin(Action::replace, std::nullopt, std::nullopt, denied));
    EXPECT_TRUE(fixture.flow->isWorking());
    secondStarted = fixture.flow->begin(Action::rename, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(secondStarted);
    EXPECT_EQ(fixture.activations, 1);
    EXPECT_TRUE(testing::eventually([&] {
        QCoreApplication::processEvents();
        return !fixture.flow->isWorking();
    }));
    EXPECT_TRUE(fixture.presenter.shown.empty());
}

TEST(StorageFileOperationFlow, CancellingAPanelOrTheConfirmationEndsSilently) {
    {
        SCOPED_TRACE("open panel");
        FlowFixture fixture;
        EXPECT_TRUE(fixture.run(Action::deletion));
        EXPECT_TRUE(fixture.presenter.shown.empty());
        EXPECT_EQ(fixture.panels.asked, std::vector<std::string>{"change"});
        EXPECT_EQ(fixture.flow->lastTrace()->stage(), Stage::selection);
    }
    {
        SCOPED_TRACE("destination panel");
        FlowFixture fixture;
        const std::string source = makeStorage(fixture.files.file("a.tvc"));
        fixture.panels.answers = {source};
        EXPECT_TRUE(fixture.run(Action::rename));
        EXPECT_EQ(fixture.panels.asked,
                  (std::vector<std::string>{"change", "destination " + fixture.files.path() + " a.tvc"}));
        EXPECT_TRUE(fixture.presenter.shown.empty());
    }
    {
        SCOPED_TRACE("confirmation");
        FlowFixture fixture;
        const std::string source = makeStorage(fixture.files.file("a.tvc"));
        fixture.presenter.responses = {kAlertSecondButtonResponse};
        EXPECT_TRUE(fixture.run(Action::deletion, source));
        ASSERT_EQ(fixture.presenter.shown.size(), 1u);
        EXPECT_EQ(fixture.presenter.shown[0].message.toStdString(), "Confirm storage file operation");
        EXPECT_EQ(fixture.inspected.size(), 1u);
        EXPECT_TRUE(fixture.executed.empty());
        EXPECT_TRUE(std::filesystem::exists(source));
        EXPECT_EQ(fixture.flow->lastTrace()->stage(), Stage::confirmation);
    }
}

TEST(StorageFileOperationFlow, ACompletedRenameMovesExactlyThatFile) {
    FlowFixture fixture;
    const std::string source = makeStorage(fixture.files.file("a.tvc"));
    const std::string neighbour = makeStorage(fixture.files.file("b.tva"));
    const ino_t moved = inodeOf(source);
    const std::string destination = fixture.files.file("sub/renamed.tvc");
    std::filesystem::create_directory(fixture.files.file("sub"));
    fixture.panels.answers = {source, destination};
    fixture.presenter.responses = {kAlertFirstButtonResponse};
    EXPECT_TRUE(fixture.run(Action::rename));
    ASSERT_EQ(fixture.presenter.shown.size(), 1u) << "the confirmation only";
    EXPECT_EQ(fixture.presenter.shown[0].buttons.at(0).title.toStdString(), "Continue");
    ASSERT_EQ(fixture.executed.size(), 1u);
    EXPECT_EQ(fixture.executed[0].action, StorageGuardOperationSpec::Action::rename);
    EXPECT_EQ(fixture.executed[0], fixture.inspected.at(0));
    EXPECT_EQ(inodeOf(destination), moved);
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_TRUE(std::filesystem::exists(neighbour));
    EXPECT_EQ(fixture.flow->lastTrace()->stage(), Stage::confirmation);
}

TEST(StorageFileOperationFlow, TrashResolvesItsFolderBeforeTheCapture) {
    FlowFixture fixture;
    std::filesystem::create_directories(fixture.trashFiles);
    const std::string source = makeStorage(fixture.files.file("a.tva"));
    fixture.presenter.responses = {kAlertSecondButtonResponse};
    EXPECT_TRUE(fixture.run(Action::trash, source));
    ASSERT_EQ(fixture.inspected.size(), 1u);
    EXPECT_EQ(fixture.inspected[0].action, StorageGuardOperationSpec::Action::trash);
    EXPECT_EQ(fixture.inspected[0].destinationPath, fixture.trashFiles);
    ASSERT_EQ(fixture.presenter.shown.size(), 1u);
    EXPECT_EQ(fixture.presenter.shown[0].buttons.at(0).title.toStdString(), "Move to Trash");
}

TEST(StorageFileOperationFlow, ReplaceFromTheMenuAsksTwiceAndFromANoticeOnce) {
    {
        SCOPED_TRACE("menu");
        FlowFixture fixture;
        const std::string replacing = makeStorage(fixture.files.file("new.tvc"), "new");
        const std::string replaced = makeStorage(fixture.files.file("old.tvc"), "old");
        fixture.panels.answers = {replacing, replaced};
        fixture.presenter.responses = {kAlertFirstButtonResponse};
        EXPECT_TRUE(fixture.run(Action::replace));
        EXPECT_EQ(fixture.panels.asked, (std::vector<std::string>{"change", "replace"}));
        ASSERT_EQ(fixture.executed.size(), 1u);
        EXPECT_TRUE(fixture.executed[0].replacement.has_value());
        EXPECT_EQ(fixture.presenter.shown.at(0).buttons.at(0).title.toStdString(), "Replace");
        std::ifstream content(replaced);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(content), {}), "new");
    }
    {
        SCOPED_TRACE("notice");
        FlowFixture fixture;
        const std::string replacing = makeStorage(fixture.files.file("new.tvc"), "new");
        const StorageGuardDeniedSource target = deniedSourceOf(makeStorage(fixture.files.file("old.tvc"), "old"));
        fixture.panels.answers = {replacing};
        fixture.presenter.responses = {kAlertSecondButtonResponse};
        EXPECT_TRUE(fixture.run(Action::replace, std::nullopt, std::nullopt, target));
        EXPECT_EQ(fixture.panels.asked, std::vector<std::string>{"change"});
        ASSERT_EQ(fixture.inspected.size(), 1u);
        EXPECT_EQ(fixture.inspected[0].destinationPath, target.path);
        EXPECT_TRUE(fixture.inspected[0].replacement->sameInEveryField(target.node));
    }
}

// Each refusal shows its failure text and changes no file.
TEST(StorageFileOperationFlow, RefusalsShowTheirTextAndChangeNothing) {
    struct Case {
        const char* name;
        std::function<bool(FlowFixture&)> start;
        std::string title;
        std::string text;
        bool inspected;
    };
    const std::string generalTitle = "Storage file operation could not be verified";
    const std::vector<Case> cases = {
        {"rename onto an existing name",
         [](FlowFixture& f) {
             f.panels.answers = {makeStorage(f.files.file("a.tvc")), makeStorage(f.files.file("b.tvc"))};
             return f.run(Action::rename);
         },
         generalTitle, kExistsText, false},
        {"notice source replaced by another file at its path",
         [](FlowFixture& f) {
             const std::string path = makeStorage(f.files.file("a.tvc"));
             const StorageGuardDeniedSource denied = deniedSourceOf(path);
             std::filesystem::remove(path);
             makeStorage(f.files.file("other.tvc"));
             makeStorage(path, "another");
             return f.run(Action::deletion, std::nullopt, denied);
         },
         generalTitle, kChangedText, false},
        {"replacement target gone",
         [](FlowFixture& f) {
             const std::string path = makeStorage(f.files.file("a.tvc"));
             const StorageGuardDeniedSource target = deniedSourceOf(path);
             std::filesystem::remove(path);
             f.panels.answers = {makeStorage(f.files.file("b.tvc"))};
             return f.run(Action::replace, std::nullopt, std::nullopt, target);
         },
         generalTitle, kChangedText, false},
        {"an open storage among the files",
         [](FlowFixture& f) {
             f.inspectionError = std::make_exception_ptr(StorageGuardOperationFailure::unmountRequired);
             return f.run(Action::deletion, makeStorage(f.files.file("a.tvc")));
         },
         "An open storage is protected",
         "Safely eject the storages affected by this operation before deleting, moving or renaming their files or "
         "parent folders.",
         true},
        {"a configured cloud-sync folder",
         [](FlowFixture& f) {
             f.cloudFolder = f.files.file("Cloud");
             return f.run(Action::deletion, makeStorage(f.files.file("Cloud/a.tvc")));
         },
         generalTitle, kCloudText, false},
        {"a provider folder the lookup does not know",
         [](FlowFixture& f) {
             return f.run(Action::deletion, makeStorage(f.files.file("Library/CloudStorage/a.tvc")));
         },
         generalTitle, kCloudText, false},
        {"a destination in a cloud-sync folder",
         [](FlowFixture& f) {
             f.cloudFolder = f.files.file("Cloud");
             std::filesystem::create_directories(f.cloudFolder);
             f.panels.answers = {makeStorage(f.files.file("a.tvc")), f.files.file("Cloud/a.tvc")};
             return f.run(Action::rename);
         },
         generalTitle, kCloudText, false},
        {"not a storage file",
         [](FlowFixture& f) { return f.run(Action::deletion, makeStorage(f.files.file("a.txt"))); }, generalTitle,
         "The result could not be confirmed. Check the source and destination before trying again. No automatic "
         "retry was made.",
         false},
        {"service not ready",
         [](FlowFixture& f) {
             f.inspectionError = std::make_exception_ptr(StorageGuardOperationFailure::unavailable);
             return f.run(Action::deletion, makeStorage(f.files.file("a.tvc")));
         },
         generalTitle,
         "The protection service could not authorize or confirm this action. Check Storage File Protection in "
         "Settings; an updated, ready guard is required.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlowFixture fixture;
        EXPECT_TRUE(c.start(fixture));
        ASSERT_EQ(fixture.presenter.shown.size(), 1u) << "the failure alert, never a confirmation";
        EXPECT_EQ(fixture.presenter.shown[0].message.toStdString(), c.title);
        EXPECT_EQ(fixture.failureText(), c.text);
        EXPECT_EQ(fixture.inspected.size(), c.inspected ? 1u : 0u);
        EXPECT_TRUE(fixture.executed.empty());
    }
}

// The failure alert is modal while the flow still counts as working: the
// menu's file operations stay disabled and no second flow starts from the
// menu or a notice until it is dismissed.
TEST(StorageFileOperationFlow, NoFlowStartsWhileTheFailureAlertIsOpen) {
    struct ProbingPresenter final : AlertPresenter {
        int runModal(const AlertContent&) override {
            workingWhileShown = flow->isWorking();
            menuEnabledWhileShown = menu->menuAction()->isEnabled();
            menu->actions().at(2)->trigger();
            refused = !flow->begin(Action::rename, std::nullopt, std::nullopt, std::nullopt);
            return kAlertFirstButtonResponse;
        }
        QCoro::Task<int> runModalSession(AlertContent, std::stop_token, std::function<bool()>) override {
            co_return kAlertAbortResponse;
        }
        StorageFileOperationFlow* flow = nullptr;
        QMenu* menu = nullptr;
        bool workingWhileShown = false;
        bool menuEnabledWhileShown = true;
        bool refused = false;
    } presenter;
    ScriptedPanels panels;
    StorageFileOperationFlow flow({presenter, panels, panels.destination(), {}, {}, {}, {}, {}, {}, {}});
    testing::FakeManager volumes;
    testing::ScriptedAlertPresenter ejectAlerts;
    AppCommands commands({*volumes.manager, ejectAlerts, nullptr, nullptr, nullptr, nullptr, &flow, {}});
    presenter.flow = &flow;
    presenter.menu = &commands.storageFileOperations;
    EXPECT_TRUE(commands.storageFileOperations.menuAction()->isEnabled());
    testing::TemporaryFolder files;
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
        QTimer::singleShot(0, [answer] {
            for (QWidget* window : QApplication::topLevelWidgets())
                if (auto* panel = qobject_cast<QFileDialog*>(window); panel && panel->isVisible()) answer(*panel);
        });
    };
    std::string folder;
    answerWith([&](QFileDialog& panel) {
        folder = panel.directory().absolutePath().toStdString();
        panel.selectFile(QString::fromStdString(files.file("renamed.tvc")));
        testing::saveWindowScreenshot(panel, "storage-file-operation-save-panel");
        static_cast<QDialog&>(panel).accept();
    });
    EXPECT_EQ(QCoro::waitFor(chooseStorageDestination(files.path(), "a.tvc")), files.file("renamed.tvc"));
    EXPECT_EQ(folder, files.path());

    answerWith([](QFileDialog& panel) { panel.reject(); });
    EXPECT_EQ(QCoro::waitFor(chooseStorageDestination(files.path(), "a.tvc")), std::nullopt);
}

// A real protection service on this system guards no file operation: every
// flow ends at the inspection with the service's failure text, and no file
// changes.
TEST(StorageFileOperationFlow, ALiveServiceRefusesEveryOperationAtTheInspection) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    guard_testing::RunningGuard guard;
    ASSERT_TRUE(guard.ready()) << guard.log();
    for (const Action action : {Action::trash, Action::deletion, Action::rename, Action::replace}) {
        FlowFixture fixture;
        StorageFileOperationServices services{
            fixture.presenter, fixture.panels, fixture.panels.destination(), {}, {}, {}, {}, {}, {}, {}};
        services.useStorageGuard(guard.endpoint());
        // As root the Trash is refused before the service is asked; its own folder stands in.
        services.resolveTrash = [&fixture](const std::string&) { return fixture.trashFiles; };
        std::filesystem::create_directories(fixture.trashFiles);
        fixture.flow = std::make_unique<StorageFileOperationFlow>(services);
        const std::string source = makeStorage(fixture.files.file("a.tvc"), "a");
        const std::string other = makeStorage(fixture.files.file("b.tvc"), "b");
        fixture.panels.answers = {source, action == Action::rename ? fixture.files.file("c.tvc") : other};
        fixture.presenter.responses = {kAlertFirstButtonResponse, kAlertFirstButtonResponse};
        EXPECT_TRUE(fixture.run(action));
        ASSERT_EQ(fixture.presenter.shown.size(), 1u);
        EXPECT_EQ(fixture.failureText(),
                  "The protection service could not authorize or confirm this action. Check Storage File Protection "
                  "in Settings; an updated, ready guard is required.");
        EXPECT_EQ(fixture.flow->lastTrace()->stage(), Stage::inspect);
        std::ifstream a(source), b(other);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "a");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "b");
        EXPECT_FALSE(std::filesystem::exists(fixture.files.file("c.tvc")));
        EXPECT_TRUE(std::filesystem::is_empty(fixture.trashFiles));
    }
}

}  // namespace
}  // namespace tessarine
