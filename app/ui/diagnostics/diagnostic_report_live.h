#pragma once

// The export coordinator over the running system.

#include <QCoro/QCoroTask>

#include <memory>

#include "app/ui/diagnostics/diagnostic_report_export.h"

namespace tessarine {

class VolumeManager;

// Gathers on the main actor: the volume manager's state and log, the
// settings, the saved storages, and (each on the pool, in turn) the saved
// password count, the login item and the host name; the redaction values in
// their order, the mount root among them.
QCoro::Task<DiagnosticReportInput> gatherDiagnosticReportInput(VolumeManager& manager);

// A message to the build's support address through xdg-email; none when the
// address is empty or xdg-email is missing.
std::function<void(const std::string& archive)> supportMailService();

AppDiagnosticReportCoordinator::Services liveDiagnosticReportServices(VolumeManager& manager, AlertPresenter& alerts,
                                                                      std::shared_ptr<Workspace> workspace,
                                                                      std::shared_ptr<FilePanelPresenter> panels);

}  // namespace tessarine
