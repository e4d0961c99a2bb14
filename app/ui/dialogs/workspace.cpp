#include "app/ui/dialogs/workspace.h"

#include <QDesktopServices>
#include <QUrl>

namespace tessarine {

void DesktopWorkspace::openFolder(const std::string& path) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

}  // namespace tessarine
