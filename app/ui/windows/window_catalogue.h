#pragma once

// What every coordinator window is: its title, style and saved-frame name.

#include <QString>
#include <Qt>

#include <optional>
#include <string>

namespace tessarine {

// Title and close button at a fixed size, or also minimise, maximise and
// resizing.
enum class WindowStyle { fixedDialog, resizable };

Qt::WindowFlags windowFlags(WindowStyle style);

// The names frames are saved under.
inline constexpr const char* kSettingsWindowFrame = "SettingsWindow";
inline constexpr const char* kLogWindowFrame = "LogWindow";
inline constexpr const char* kStorageLibraryWindowFrame = "StorageLibraryWindow";
// Set once the user resized the library window; never cleared.
inline constexpr const char* kStorageLibraryUserResizedKey = "StorageLibraryWindowUserResized-v1";

// What makeWindow is asked for.
struct WindowRequest {
    QString title;
    WindowStyle style = WindowStyle::fixedDialog;
    std::optional<QString> frameAutosaveName;
    std::optional<int> contentHeight;
};

enum class CoordinatorWindowKind {
    settings,
    log,
    storageSetup,
    newStorage,
    storageLibrary,
    storageProperties,
    mountPrompt,
    hiddenCreation,
    headerBackup,
    headerRestore,
    passwordChange,
    passwordAdd,
};

// The request of a window kind; `name` is the storage's or the volume's name
// for the kinds that carry one.
WindowRequest catalogueRequest(CoordinatorWindowKind kind, const std::string& name = {});

}  // namespace tessarine
