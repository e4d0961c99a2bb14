#pragma once

// Showing files in the user's file manager: the freedesktop FileManager1
// service selects them in their folder; without that service, the folder of
// the first file is opened instead.

#include <QDBusConnection>

#include <functional>
#include <string>
#include <vector>

namespace tessarine {

// Opens a folder in the file manager (the desktop's folder opener).
using FileManagerFolderOpener = std::function<void(const std::string& folder)>;

// Asks the file manager on `bus` to show `paths` (absolute) selected. When
// the service does not answer within a few seconds or refuses, the folder of
// the first path goes to `openFolder`. Returns at once; the answer is
// handled on the calling thread's event loop.
void revealInFileManager(const std::vector<std::string>& paths, FileManagerFolderOpener openFolder,
                         QDBusConnection bus = QDBusConnection::sessionBus());

// Asks the file manager on `bus` to open `folder` (absolute) in a window of
// its own; `openFolder` gets it when the service refuses or stays silent.
void showFolderInFileManager(const std::string& folder, FileManagerFolderOpener openFolder,
                             QDBusConnection bus = QDBusConnection::sessionBus());

}  // namespace tessarine
