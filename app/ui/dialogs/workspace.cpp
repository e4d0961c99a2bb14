#include "app/ui/dialogs/workspace.h"

#include "app/ui/dialogs/file_manager_reveal.h"

#include <QDesktopServices>
#include <QUrl>

namespace tessarine {

namespace {

void openFolderOnDesktop(const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

}  // namespace

void DesktopWorkspace::openFolder(const std::string& path) { openFolderOnDesktop(path); }

void DesktopWorkspace::revealFiles(const std::vector<std::string>& paths) {
    // The answer may come after this object is gone: the fallback holds nothing of it.
    revealInFileManager(paths, openFolderOnDesktop, bus_ ? *bus_ : QDBusConnection::sessionBus());
}

}  // namespace tessarine
