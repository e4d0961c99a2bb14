/*
 * Turns a window kind into the title, style and frame name its window is made with, and a style
 * into Qt's window flags. Titles are translated on each call, so a window made after a language
 * change gets the new text. Only the settings, log and library windows carry a frame name.
 */
#include "app/ui/windows/window_catalogue.h"

#include <QCoreApplication>

namespace tessarine {
namespace {

QString catalogueText(const char* text) { return QCoreApplication::translate("WindowCoordinator", text); }

}  // namespace

Qt::WindowFlags windowFlags(WindowStyle style) {
    // CustomizeWindowHint switches off Qt's default title bar hints, so a button appears only if
    // it is named here. These flags do not fix the size; that is left to whoever makes the window.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (style == WindowStyle::resizable) flags |= Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
    return flags;
}

WindowRequest catalogueRequest(CoordinatorWindowKind kind, const std::string& name) {
    const QString named = QString::fromStdString(name);
    switch (kind) {
        case CoordinatorWindowKind::settings:
            // Reuses the translation of the menu command and strips its ellipsis: "Settings…"
            // becomes "Settings". Only the single character "…" is removed, so a translation
            // ending in three dots would keep them.
            return {QCoreApplication::translate("AppCommands", "Settings…").remove(QStringLiteral("…")),
                    WindowStyle::resizable, QString(kSettingsWindowFrame), std::nullopt};
        case CoordinatorWindowKind::log:
            return {catalogueText("Tessarine Mount Log"), WindowStyle::resizable, QString(kLogWindowFrame),
                    std::nullopt};
        case CoordinatorWindowKind::storageSetup:
            return {catalogueText("Storage Setup"), WindowStyle::fixedDialog, std::nullopt, std::nullopt};
        case CoordinatorWindowKind::newStorage:
            return {catalogueText("New Storage"), WindowStyle::fixedDialog, std::nullopt, std::nullopt};
        case CoordinatorWindowKind::storageLibrary:
            return {catalogueText("Storage Library"), WindowStyle::resizable, QString(kStorageLibraryWindowFrame),
                    std::nullopt};
        case CoordinatorWindowKind::storageProperties:
            // With the name "Work" the title is "Work Properties".
            return {catalogueText("%1 Properties").arg(named), WindowStyle::resizable, std::nullopt, std::nullopt};
        case CoordinatorWindowKind::mountPrompt:
            return {catalogueText("Mount “%1”").arg(named), WindowStyle::fixedDialog, std::nullopt, std::nullopt};
        case CoordinatorWindowKind::hiddenCreation:
            return {catalogueText("Create Hidden Volume"), WindowStyle::fixedDialog, std::nullopt, std::nullopt};
        case CoordinatorWindowKind::headerBackup:
            return {catalogueText("Back Up Key Block"), WindowStyle::fixedDialog, std::nullopt, std::nullopt};
        case CoordinatorWindowKind::headerRestore:
            return {catalogueText("Restore Key Block"), WindowStyle::fixedDialog, std::nullopt, std::nullopt};
        case CoordinatorWindowKind::passwordChange:
            return {catalogueText("Change Password"), WindowStyle::fixedDialog, std::nullopt, std::nullopt};
        case CoordinatorWindowKind::passwordAdd:
            return {catalogueText("Add Password"), WindowStyle::fixedDialog, std::nullopt, std::nullopt};
    }
    // Reached only by a value outside the enum, as each kind returns above. The result has an
    // empty title and the fixedDialog style.
    return {};
}

}  // namespace tessarine
