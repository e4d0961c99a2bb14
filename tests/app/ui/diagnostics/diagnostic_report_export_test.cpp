#include "app/ui/diagnostics/diagnostic_report_export.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <fstream>

#include "app/ui/dialogs/workspace.h"
#include "base/errors/platform_error.h"
#include "tests/app/runtime/event_pump.h"
#include "tests/support/file_manager_stand_in.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/scripted_diagnostic_report_sections.h"
#include "tests/support/scripted_file_panels.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

struct RecordingExportWorkspace final : Workspace {
    std::vector<std::vector<std::string>> revealed;
    void openFolder(const std::string&) override {}
    void revealFiles(const std::vector<std::string>& paths) override { revealed.push_back(paths); }
};

// The export's services over what a test sets; no mail service without a
// mail script.
struct ScriptedReportServices final : AppDiagnosticReportCoordinator::Services {
    AlertPresenter* alertPresenter = nullptr;
    std::shared_ptr<FilePanelPresenter> filePanels;
    std::shared_ptr<Workspace> fileManager;
    std::function<void(const std::string& archive)> onSendToSupport;
    std::function<QCoro::Task<DiagnosticReportInput>()> onGather;
    std::function<void(const DiagnosticReportInput& input, const std::string& destination)> onZip;
    std::function<std::time_t()> onNow;

    AlertPresenter& alerts() override { return *alertPresenter; }
    std::shared_ptr<FilePanelPresenter> panels() override { return filePanels; }
    std::shared_ptr<Workspace> workspace() override { return fileManager; }
    bool hasSupportMail() const override { return static_cast<bool>(onSendToSupport); }
    void sendToSupport(const std::string& archive) override { onSendToSupport(archive); }
    QCoro::Task<DiagnosticReportInput> gather() override { return onGather(); }
    void zip(const DiagnosticReportInput& input, const std::string& destination) override { onZip(input, destination); }
    std::time_t now() override { return onNow(); }
};

struct ExportFixture {
    testing::ScriptedAlertPresenter alerts;
    std::shared_ptr<testing::ScriptedFilePanels> panels = std::make_shared<testing::ScriptedFilePanels>();
    std::shared_ptr<RecordingExportWorkspace> workspace = std::make_shared<RecordingExportWorkspace>();
    std::vector<std::string> mailed;
    std::vector<std::string> zipped;
    bool failZip = false;

    std::shared_ptr<ScriptedReportServices> services(bool withMail) {
        auto services = std::make_shared<ScriptedReportServices>();
        services->alertPresenter = &alerts;
        services->filePanels = panels;
        services->fileManager = workspace;
        if (withMail) services->onSendToSupport = [this](const std::string& archive) { mailed.push_back(archive); };
        services->onGather = []() -> QCoro::Task<DiagnosticReportInput> { co_return DiagnosticReportInput{}; };
        services->onZip = [this](const DiagnosticReportInput&, const std::string& destination) {
            if (failZip) throw PlatformError(kPOSIXErrorDomain, EROFS, "“" + destination + "”: Read-only file system");
            zipped.push_back(destination);
        };
        services->onNow = [] { return std::time_t{1700000000}; };
        return services;
    }
};

// The real archive, its sections of the running system left empty.
void zipWithEmptySections(const DiagnosticReportInput& input, const std::string& destination) {
    zipDiagnosticReport(input, destination, testing::ScriptedDiagnosticReportSections());
}

std::vector<QString> buttonTitles(const AlertContent& alert) {
    std::vector<QString> titles;
    for (const AlertButton& button : alert.buttons) titles.push_back(button.title);
    return titles;
}

TEST(DiagnosticReportExportTest, SecondCommandWhileExportingShowsNoPanel) {
    ExportFixture fixture;
    fixture.panels->answers = {{"/tmp/out.zip"}};
    AppDiagnosticReportCoordinator coordinator(fixture.services(false));
    coordinator.exportReport();
    coordinator.exportReport();
    EXPECT_EQ(fixture.panels->requests.size(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !coordinator.isExporting(); }));
    const FilePanelRequest& request = fixture.panels->requests.front();
    EXPECT_EQ(request.title, "Export Diagnostic Report");
    EXPECT_EQ(request.acceptLabel, "Export");
    EXPECT_EQ(request.mode, FilePanelRequest::Mode::save);
    EXPECT_EQ(request.extensions, std::vector<std::string>{"zip"});
    EXPECT_TRUE(request.fileName.starts_with("TessarineMount-Diagnostic-Report-2023111"));
    EXPECT_EQ(fixture.zipped, std::vector<std::string>{"/tmp/out.zip"});
}

TEST(DiagnosticReportExportTest, CancelledPanelStartsNothing) {
    ExportFixture fixture;
    AppDiagnosticReportCoordinator coordinator(fixture.services(false));
    int changes = 0;
    QObject::connect(&coordinator, &DiagnosticReportCoordinator::isExportingChanged, [&] { ++changes; });
    coordinator.exportReport();
    QCoreApplication::processEvents();
    EXPECT_FALSE(coordinator.isExporting());
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(fixture.zipped.empty());
    EXPECT_TRUE(fixture.alerts.shown.empty());
    // The panel can be asked for again.
    coordinator.exportReport();
    EXPECT_EQ(fixture.panels->requests.size(), 2u);
}

TEST(DiagnosticReportExportTest, SuccessAlertButtonsWithAndWithoutMail) {
    struct Row {
        bool mail;
        std::vector<QString> buttons;
        int response;
        size_t mailed;
        size_t revealed;
    };
    const Row rows[] = {
        {false, {"Show in File Manager", "Done"}, kAlertFirstButtonResponse, 0, 1},
        {false, {"Show in File Manager", "Done"}, kAlertSecondButtonResponse, 0, 0},
        {true, {"Send to Ombrix Support…", "Show in File Manager", "Done"}, kAlertFirstButtonResponse, 1, 0},
        {true, {"Send to Ombrix Support…", "Show in File Manager", "Done"}, kAlertSecondButtonResponse, 0, 1},
        {true, {"Send to Ombrix Support…", "Show in File Manager", "Done"}, kAlertThirdButtonResponse, 0, 0},
    };
    for (const Row& row : rows) {
        ExportFixture fixture;
        fixture.alerts.responses = {row.response};
        fixture.panels->answers = {{"/tmp/report.zip"}};
        AppDiagnosticReportCoordinator coordinator(fixture.services(row.mail));
        coordinator.exportReport();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.alerts.shown.empty() && !coordinator.isExporting(); }));
        const AlertContent& alert = fixture.alerts.shown.front();
        EXPECT_EQ(alert.message, "Diagnostic report exported");
        EXPECT_EQ(buttonTitles(alert), row.buttons);
        EXPECT_EQ(fixture.mailed.size(), row.mailed);
        ASSERT_EQ(fixture.workspace->revealed.size(), row.revealed);
        if (row.revealed) {
            EXPECT_EQ(fixture.workspace->revealed.front(), std::vector<std::string>{"/tmp/report.zip"});
        }
    }
}

TEST(DiagnosticReportExportTest, FailureAlertHasTheFixedMessageAndTheErrorText) {
    ExportFixture fixture;
    fixture.failZip = true;
    fixture.panels->answers = {{"/ro/report.zip"}};
    AppDiagnosticReportCoordinator coordinator(fixture.services(true));
    coordinator.exportReport();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.alerts.shown.empty() && !coordinator.isExporting(); }));
    const AlertContent& alert = fixture.alerts.shown.front();
    EXPECT_EQ(alert.message, "The diagnostic report could not be exported");
    EXPECT_EQ(alert.informativeText, "“/ro/report.zip”: Read-only file system");
    EXPECT_EQ(buttonTitles(alert), std::vector<QString>{"OK"});
}

TEST(DiagnosticReportExportTest, RealArchiveIntoAMissingFolderEndsWithTheFailureAlert) {
    testing::TemporaryFolder temporary;
    testing::ScopedEnvironment tmpdir("TMPDIR", temporary.path().c_str());
    ExportFixture fixture;
    fixture.panels->answers = {{temporary.file("missing/report.zip")}};
    std::shared_ptr<ScriptedReportServices> services = fixture.services(false);
    services->onZip = zipWithEmptySections;
    AppDiagnosticReportCoordinator coordinator(std::move(services));
    coordinator.exportReport();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.alerts.shown.empty() && !coordinator.isExporting(); }));
    EXPECT_EQ(fixture.alerts.shown.front().message, "The diagnostic report could not be exported");
    EXPECT_NE(fixture.alerts.shown.front().informativeText.indexOf("No such file or directory"), -1)
        << fixture.alerts.shown.front().informativeText.toStdString();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temporary.path()), {}), 0);
}

TEST(DiagnosticReportExportTest, ShowInFileManagerSelectsTheExportedArchiveThroughTheFileManagerService) {
    testing::FileManagerStandIn fileManager("diagnostic-report-reveal");
    if (!fileManager.skipReason().empty()) GTEST_SKIP() << fileManager.skipReason();
    ASSERT_TRUE(fileManager.failure().empty()) << fileManager.failure();
    testing::TemporaryFolder temporary;
    testing::ScopedEnvironment tmpdir("TMPDIR", temporary.path().c_str());
    // A name whose URI needs escapes: space, "#" and a letter outside ASCII.
    const std::string destination = temporary.file("Report #2 für Support.zip");
    ExportFixture fixture;
    fixture.panels->answers = {{destination}};
    fixture.alerts.responses = {kAlertFirstButtonResponse};
    std::shared_ptr<ScriptedReportServices> services = fixture.services(false);
    services->onZip = zipWithEmptySections;
    services->fileManager = std::make_shared<DesktopWorkspace>(fileManager.connection());
    AppDiagnosticReportCoordinator coordinator(std::move(services));
    coordinator.exportReport();
    ASSERT_TRUE(testing::pumpEventsUntil([&] { return !fileManager.shownItems().empty(); }));
    ASSERT_EQ(fixture.alerts.shown.size(), 1u);
    EXPECT_EQ(buttonTitles(fixture.alerts.shown.front()), (std::vector<QString>{"Show in File Manager", "Done"}));
    EXPECT_EQ(fileManager.shownItems(), std::vector<std::string>{testing::FileManagerStandIn::uriOf(destination)});
    EXPECT_TRUE(std::filesystem::is_regular_file(destination));
    EXPECT_FALSE(coordinator.isExporting());
}

}  // namespace
}  // namespace tessarine
