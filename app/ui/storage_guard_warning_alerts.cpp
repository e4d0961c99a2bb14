#include "app/ui/storage_guard_warning_alerts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>

#include "app/protection/storage_guard_notice_presenter.h"
#include "app/runtime/main_actor.h"

namespace tessarine {
namespace {

using Reason = StorageGuardDenialNotice::Reason;

QString alertText(const char* text) { return QCoreApplication::translate("StorageGuardWarning", text); }

// One role for every button keeps them in the order they were added: the
// button box orders roles by the platform's convention.
void addButtons(QMessageBox& alert, std::initializer_list<QString> titles) {
    for (const QString& title : titles) alert.addButton(title, QMessageBox::ActionRole);
    alert.setDefaultButton(qobject_cast<QPushButton*>(alert.buttons().front()));
}

QString sourceLine(const char* label, const std::optional<StorageGuardDeniedSource>& source) {
    if (!source) return {};
    return QStringLiteral("\n\n%1: %2").arg(alertText(label), QString::fromStdString(source->path));
}

}  // namespace

std::unique_ptr<QMessageBox> makeDenialWarning(Reason reason, bool trashMove,
                                               const std::optional<StorageGuardDeniedSource>& source) {
    auto alert = std::make_unique<QMessageBox>();
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(alertText("Storage File Protection"));
    switch (reason) {
        case Reason::openStorage:
            alert->setText(alertText("An open storage is protected"));
            alert->setInformativeText(
                alertText("Safely eject the storage before deleting, moving or renaming its "
                          "file or parent folders."));
            addButtons(*alert, {alertText("OK"), alertText("Settings…")});
            break;
        case Reason::deletion:
            alert->setText(alertText("A closed storage file is protected"));
            alert->setInformativeText(alertText("Storage File Protection kept this storage file from being deleted "
                                                "or replaced. Tessarine can delete or replace it safely.") +
                                      sourceLine("Protected storage", source));
            addButtons(*alert,
                       {alertText("OK"), alertText("Settings…"), alertText("Delete or Replace with Tessarine…")});
            break;
        case Reason::change:
            alert->setText(alertText("A closed storage file is protected"));
            alert->setInformativeText(
                (trashMove ? alertText("Storage File Protection kept this storage file from being moved to the "
                                       "Trash. Tessarine can move it safely.")
                           : alertText("Storage File Protection kept this storage file from being renamed or moved. "
                                       "Tessarine can rename it safely.")) +
                sourceLine("Source", source));
            addButtons(*alert,
                       {alertText("OK"), alertText("Settings…"),
                        trashMove ? alertText("Move to Trash with Tessarine…") : alertText("Rename with Tessarine…")});
            break;
    }
    return alert;
}

std::unique_ptr<QMessageBox> makeProtectedStorageChoice(const std::optional<StorageGuardDeniedSource>& source) {
    auto alert = std::make_unique<QMessageBox>();
    alert->setIcon(QMessageBox::Question);
    alert->setWindowTitle(alertText("Storage File Protection"));
    alert->setText(alertText("Delete or replace the protected storage?"));
    if (source) alert->setInformativeText(QString::fromStdString(source->path));
    addButtons(*alert, {alertText("Replace Storage File…"), alertText("Delete Permanently…"), alertText("Cancel")});
    alert->setEscapeButton(alert->buttons().back());
    return alert;
}

int runAlertModally(QMessageBox& alert) {
    alert.exec();
    const int index = int(alert.buttons().indexOf(alert.clickedButton()));
    return index < 0 ? 0 : StorageGuardNoticePresenter::kFirstButton + index;
}

int presentGuardWarningAlert(QMessageBox& alert) {
    if (!isOnMainActor()) {
        std::fputs("presentGuardWarningAlert called off the main actor\n", stderr);
        std::abort();
    }
    const Qt::WindowFlags flags = alert.windowFlags();
    // A message box's modality resets its window flags: modality first.
    alert.setWindowModality(Qt::ApplicationModal);
    alert.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    alert.show();
    alert.raise();
    alert.activateWindow();
    const int response = runAlertModally(alert);
    alert.hide();
    alert.setWindowFlags(flags);
    return response;
}

}  // namespace tessarine
