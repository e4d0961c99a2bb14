#pragma once

// The one export coordinator of the diagnostic report: the save panel, the
// gathering on the main actor, the archive on the pool, and the closing
// alert. At most one export (or one panel) at a time. Main actor only.

#include <QCoro/QCoroTask>

#include <ctime>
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
    // What the export reaches beyond itself; LiveDiagnosticReportServices on
    // the running system.
    class Services {
    public:
        virtual ~Services() = default;

        virtual AlertPresenter& alerts() = 0;
        virtual std::shared_ptr<FilePanelPresenter> panels() = 0;
        // None: the archive is not shown.
        virtual std::shared_ptr<Workspace> workspace() = 0;
        // Whether there is a mail service for sendToSupport.
        virtual bool hasSupportMail() const = 0;
        // Composes a message to support with the archive attached.
        virtual void sendToSupport(const std::string& archive) = 0;
        virtual QCoro::Task<DiagnosticReportInput> gather() = 0;
        // The background job; it runs on the user-initiated pool.
        virtual void zip(const DiagnosticReportInput& input, const std::string& destination) = 0;
        virtual std::time_t now() = 0;
    };

    explicit AppDiagnosticReportCoordinator(std::shared_ptr<Services> services, QObject* parent = nullptr);

    bool isExporting() const override { return exporting_; }
    // Asks for the destination and starts the export without waiting.
    void exportReport() override { chooseDiagnosticReportDestination(); }
    void chooseDiagnosticReportDestination();
    // One export to a chosen destination, ending with its alert.
    QCoro::Task<> exportTo(std::string destination);

private:
    QCoro::Task<> chooseAndExport();
    void setExporting(bool exporting);

    std::shared_ptr<Services> services_;
    bool exporting_ = false;
    bool choosing_ = false;
};

}  // namespace tessarine
