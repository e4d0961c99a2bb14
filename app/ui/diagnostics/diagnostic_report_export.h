#pragma once

// The one export coordinator of the diagnostic report: the save panel, the
// gathering on the main actor, the archive on the pool, and the closing
// alert. At most one export (or one panel) at a time. Main actor only.

#include <QCoro/QCoroTask>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "app/diagnostics/diagnostic_report_archive.h"
#include "app/ui/shell/command_targets.h"

namespace tessarine {

class AlertPresenter;
class FilePanelPresenter;
class Workspace;

class AppDiagnosticReportCoordinator final : public DiagnosticReportCoordinator {
    Q_OBJECT

public:
    struct Services {
        AlertPresenter* alerts = nullptr;
        std::shared_ptr<FilePanelPresenter> panels;
        std::shared_ptr<Workspace> workspace;
        // Composes a message to support with the archive attached; none
        // without a mail service.
        std::function<void(const std::string& archive)> sendToSupport;
        std::function<QCoro::Task<DiagnosticReportInput>()> gather;
        // The background job; it runs on the user-initiated pool.
        std::function<void(const DiagnosticReportInput& input, const std::string& destination)> zip;
        std::function<std::time_t()> now;
    };

    explicit AppDiagnosticReportCoordinator(Services services, QObject* parent = nullptr);

    bool isExporting() const override { return exporting_; }
    // Asks for the destination and starts the export without waiting.
    void exportReport() override { chooseDiagnosticReportDestination(); }
    void chooseDiagnosticReportDestination();
    // One export to a chosen destination, ending with its alert.
    QCoro::Task<> exportTo(std::string destination);

private:
    QCoro::Task<> chooseAndExport();
    void setExporting(bool exporting);

    Services services_;
    bool exporting_ = false;
    bool choosing_ = false;
};

}  // namespace tessarine
