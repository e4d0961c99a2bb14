/*
 * Sends one asynchronous D-Bus call to the file manager and falls back to the caller's folder
 * opener. Both public functions only pick the method name, the paths and the fallback folder;
 * askFileManager() does the rest. The opener runs at most once per request: immediately when the
 * bus is not connected, otherwise from the watcher when the call ends in an error.
 */
#include "app/ui/dialogs/file_manager_reveal.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QUrl>

namespace tessarine {
namespace {

constexpr int kFileManagerAnswerMilliseconds = 5000;

// Cuts at the last slash: "/a/b.key" gives "/a", "/b.key" gives "/", and a bare "b.key" gives ".".
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The FileManager1 `method` for `paths`; `fallback` opens a folder when the
// service refuses or stays silent.
void askFileManager(const char* method, const std::vector<std::string>& paths, std::string fallback,
                    FileManagerFolderOpener openFolder, QDBusConnection bus) {
    if (!bus.isConnected()) {
        openFolder(fallback);
        return;
    }
    QStringList uris;
    for (const std::string& path : paths)
        uris << QString::fromUtf8(QUrl::fromLocalFile(QString::fromStdString(path)).toEncoded());
    QDBusMessage message = QDBusMessage::createMethodCall(
        "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method);
    message << uris << QString();
    // Never waits on the peer: its answer, or its silence, arrives later.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kFileManagerAnswerMilliseconds));
    // The watcher is its own context and deletes itself in the handler, so nobody else has to hold
    // it. A timeout also counts as an error, which is how silence reaches the fallback.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [fallback, openFolder = std::move(openFolder)](QDBusPendingCallWatcher* finished) {
                         if (finished->isError()) openFolder(fallback);
                         finished->deleteLater();
                     });
}

}  // namespace

void revealInFileManager(const std::vector<std::string>& paths, FileManagerFolderOpener openFolder,
                         QDBusConnection bus) {
    if (paths.empty()) return;
    askFileManager("ShowItems", paths, folderOf(paths.front()), std::move(openFolder), bus);
}

void showFolderInFileManager(const std::string& folder, FileManagerFolderOpener openFolder, QDBusConnection bus) {
    askFileManager("ShowFolders", {folder}, folder, std::move(openFolder), bus);
}

}  // namespace tessarine
