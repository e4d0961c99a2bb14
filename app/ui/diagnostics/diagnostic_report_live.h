#pragma once

// The export coordinator over the running system.

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

#include "app/ui/diagnostics/diagnostic_report_export.h"

namespace tessarine {

class VolumeManager;

// Gathers on the main actor: the volume manager's state and log, the
// settings, the saved storages, and (each on the pool, in turn) the saved
// password count, the login item and the host name; the redaction values in
// their order, the mount root among them.
QCoro::Task<DiagnosticReportInput> gatherDiagnosticReportInput(VolumeManager& manager);

// The export's services on the running system: the alerts and panels given
// (the alerts and the manager outlive them), the file manager's reveal of
// `workspace`, a message to the build's support address through xdg-email
// (none when the address is empty or xdg-email is missing), the gathering
// above and the archive with the live sections.
class LiveDiagnosticReportServices final : public AppDiagnosticReportCoordinator::Services {
public:
    LiveDiagnosticReportServices(VolumeManager& manager, AlertPresenter& alerts, std::shared_ptr<Workspace> workspace,
                                 std::shared_ptr<FilePanelPresenter> panels);

    AlertPresenter& alerts() override { return alerts_; }
    std::shared_ptr<FilePanelPresenter> panels() override { return panels_; }
    std::shared_ptr<Workspace> workspace() override { return workspace_; }
    bool hasSupportMail() const override { return !address_.isEmpty() && !mailProgram_.isEmpty(); }
    void sendToSupport(const std::string& archive) override;
    QCoro::Task<DiagnosticReportInput> gather() override;
    void zip(const DiagnosticReportInput& input, const std::string& destination) override;
    std::time_t now() override;

private:
    VolumeManager& manager_;
    AlertPresenter& alerts_;
    std::shared_ptr<Workspace> workspace_;
    std::shared_ptr<FilePanelPresenter> panels_;
    const QString address_;
    const QString mailProgram_;
};

}  // namespace tessarine
