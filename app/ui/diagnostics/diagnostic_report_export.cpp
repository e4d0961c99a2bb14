/*
 * Runs the export of a diagnostic report: choose a destination, gather the input, write the
 * archive as blocking work, then report the outcome and offer to mail or reveal the file. Two
 * flags, one for the open panel and one for the export, keep a second command from starting
 * meanwhile. The coordinator may be destroyed while a step is awaited, so the coroutines hold a
 * QPointer to it and test that before using members again.
 */
#include "app/ui/diagnostics/diagnostic_report_export.h"

#include <QCoreApplication>
#include <QPointer>

#include "app/runtime/blocking_work.h"
#include "app/ui/diagnostics/diagnostic_report_alerts.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/dialogs/workspace.h"

namespace tessarine {

AppDiagnosticReportCoordinator::AppDiagnosticReportCoordinator(std::shared_ptr<Services> services, QObject* parent)
    : services_(std::move(services)) {
    setParent(parent);
}

void AppDiagnosticReportCoordinator::setExporting(bool exporting) {
    // Setting the same value again emits no signal.
    if (exporting_ == exporting) return;
    exporting_ = exporting;
    Q_EMIT isExportingChanged();
}

void AppDiagnosticReportCoordinator::chooseDiagnosticReportDestination() {
    // The panel does not block the main actor: a second command while it is
    // up shows nothing either.
    if (exporting_ || choosing_) return;
    // The task is not awaited. QCoro starts it at once, so choosing_ is already set when this call
    // returns.
    chooseAndExport();
}

QCoro::Task<> AppDiagnosticReportCoordinator::chooseAndExport() {
    QPointer<AppDiagnosticReportCoordinator> self(this);
    choosing_ = true;
    FilePanelRequest request;
    request.title = QCoreApplication::translate("DiagnosticReport", "Export Diagnostic Report").toStdString();
    request.acceptLabel = QCoreApplication::translate("DiagnosticReport", "Export").toStdString();
    request.mode = FilePanelRequest::Mode::save;
    request.extensions = {"zip"};
    request.fileName = diagnosticReportArchiveName(services_->now());
    // A local share keeps the presenter alive during the wait, even if the coordinator goes away.
    std::shared_ptr<FilePanelPresenter> panels = services_->panels();
    const std::vector<std::string> chosen = co_await panels->choose(std::move(request));
    if (!self) co_return;
    choosing_ = false;
    // An empty choice ends here, before the exporting state was ever announced.
    if (chosen.empty()) co_return;
    setExporting(true);
    std::string destination = chosen.front();
    co_await exportTo(std::move(destination));
}

// Clears the exporting state at the end but does not set it, so the caller does that first.
QCoro::Task<> AppDiagnosticReportCoordinator::exportTo(std::string destination) {
    QPointer<AppDiagnosticReportCoordinator> self(this);
    // The coroutine's own share of the services lets the remaining steps use them without going
    // through this.
    const std::shared_ptr<Services> services = services_;
    AlertPresenter& alerts = services->alerts();
    std::exception_ptr failure;
    try {
        DiagnosticReportInput input = co_await services->gather();
        if (!self) co_return;
        // The job owns its input and a copy of the destination, as the path is needed again for
        // mailing and revealing.
        auto job = [services, input = std::move(input), destination] { services->zip(input, destination); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            alerts.runModal(diagnosticExportFailureAlert(error));
        }
    } else {
        const bool withMail = services->hasSupportMail();
        const int response = alerts.runModal(diagnosticExportSuccessAlert(withMail));
        // "Show in Finder" is the second button with mail and the first without. "Done" matches
        // neither test and simply closes.
        const int reveal = withMail ? kAlertSecondButtonResponse : kAlertFirstButtonResponse;
        if (self && withMail && response == kAlertFirstButtonResponse) services->sendToSupport(destination);
        const std::shared_ptr<Workspace> workspace = services->workspace();
        if (self && response == reveal && workspace) workspace->revealFiles({destination});
    }
    // Reached after the alert is closed, so a new export is refused while the result is still on
    // screen.
    if (self) setExporting(false);
}

}  // namespace tessarine
