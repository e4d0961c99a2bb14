/*
 * Reaches the desktop and the alerts on the volume manager's behalf: a mount's folder goes to the
 * desktop service as a URL, and both questions about a storage being opened go to functions that
 * share the one presenter held by reference.
 */
#include "app/ui/windows/windowed_user_port.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/ui/dialogs/file_manager_reveal.h"
#include "app/ui/windows/coordinator_alerts.h"

namespace tessarine {

WindowedUserPort::WindowedUserPort(AlertPresenter& alerts, UserDefaults defaults)
    : LiveUserPort(std::move(defaults)), alerts_(alerts) {}

void WindowedUserPort::reveal(StorageURL mountPoint) {
    showFolderInFileManager(mountPoint.path(), [](const std::string& folder) {
        // fromLocalFile escapes characters such as '#' or '%' in the folder name, which would
        // otherwise be read as URL syntax.
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
    });
}

QCoro::Task<TVCBusyDecision> WindowedUserPort::resolveBusyTVC(std::string name, std::string holder) {
    return confirmMarkedStorageAccess(alerts_, std::move(name), std::move(holder));
}

void WindowedUserPort::noteExistingReadOnly() { showAlreadyOpenReadOnlyAlert(alerts_); }

}  // namespace tessarine
