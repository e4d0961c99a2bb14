/*
 * Looks a text up by its English key, first for the platform's wording and then in the Qt
 * translation, and can put a name into it.
 */
#include "app/ui/windows/coordinator_texts.h"

#include <QCoreApplication>

#include "platform/text/localized_texts.h"

namespace tessarine {

QString coordinatorText(const char* key) {
    const std::string shown(localizedVolumeText(key));
    return QCoreApplication::translate("WindowCoordinator", shown.c_str());
}

QString coordinatorText(const char* key, const std::string& name) {
    const QString text = coordinatorText(key);
    // Just the first placeholder is replaced, after translation, so a translator may move it; a
    // "%@" within the name itself stays as typed. A text without one comes back unchanged.
    const qsizetype at = text.indexOf(QStringLiteral("%@"));
    if (at < 0) return text;
    return text.left(at) + QString::fromStdString(name) + text.mid(at + 2);
}

}  // namespace tessarine
