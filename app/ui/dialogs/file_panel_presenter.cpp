/*
 * Turns a request into a QFileDialog, shows it without a nested event loop and resumes the
 * coroutine once the dialog has finished. All settings are made before the dialog is shown, and
 * the chosen files are read from it before it is deleted. A cancelled dialog and one that is gone
 * after the wait both give an empty list.
 */
#include "app/ui/dialogs/file_panel_presenter.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QFileDialog>
#include <QPointer>
#include <QStringList>

namespace tessarine {

QCoro::Task<std::vector<std::string>> QtFilePanelPresenter::choose(FilePanelRequest request) {
    // Stays null for a free-standing panel, but also when no window is active or the requested one
    // is gone. The code below therefore tests the parent, not the placement.
    QWidget* parent = nullptr;
    if (request.placement == FilePanelRequest::Placement::activeWindow) parent = QApplication::activeWindow();
    if (request.placement == FilePanelRequest::Placement::window) parent = request.window.data();
    // The parent owns the dialog and may delete it during the wait, hence the guarded pointer.
    QPointer<QFileDialog> panel = new QFileDialog(parent, QString::fromStdString(request.title));
    // Closing must not delete the dialog, because selectedFiles() is read after it has finished.
    panel->setAttribute(Qt::WA_DeleteOnClose, false);
    panel->setWindowModality(parent ? Qt::WindowModal : request.modeless ? Qt::NonModal : Qt::ApplicationModal);
    const bool saving = request.mode == FilePanelRequest::Mode::save;
    panel->setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    panel->setOption(QFileDialog::ReadOnly, !saving);  // folders are created only when saving
    panel->setOption(QFileDialog::DontUseNativeDialog, !nativeDialogs_);
    if (!request.message.empty()) panel->setAccessibleDescription(QString::fromStdString(request.message));
    if (!request.folder.empty()) panel->setDirectory(QString::fromStdString(request.folder));
    switch (request.mode) {
        case FilePanelRequest::Mode::oneFile:
            panel->setFileMode(QFileDialog::ExistingFile);
            break;
        case FilePanelRequest::Mode::files:
            panel->setFileMode(QFileDialog::ExistingFiles);
            break;
        case FilePanelRequest::Mode::folder:
            panel->setFileMode(QFileDialog::Directory);
            panel->setOption(QFileDialog::ShowDirsOnly, true);
            break;
        case FilePanelRequest::Mode::save:
            panel->setFileMode(QFileDialog::AnyFile);
            // Only the first extension becomes the suffix: with {"txt", "md"}, typing "note" gives
            // "note.txt".
            if (!request.extensions.empty())
                panel->setDefaultSuffix(QString::fromStdString(request.extensions.front()));
            if (!request.fileName.empty()) panel->selectFile(QString::fromStdString(request.fileName));
            break;
    }
    if (!request.acceptLabel.empty())
        panel->setLabelText(QFileDialog::Accept, QString::fromStdString(request.acceptLabel));
    // All extensions share one filter: {"key", "bin"} becomes "*.key *.bin".
    if (!request.extensions.empty()) {
        QStringList patterns;
        for (const std::string& extension : request.extensions) {
            patterns << QStringLiteral("*.") + QString::fromStdString(extension);
        }
        panel->setNameFilter(patterns.join(u' '));
    }
    // open() makes a dialog window-modal; a modeless panel is only shown.
    if (request.modeless && !parent) {
        panel->show();
        panel->raise();
        panel->activateWindow();
    } else {
        panel->open();
    }
    const int result = co_await qCoro(panel.data(), &QFileDialog::finished);
    std::vector<std::string> chosen;
    if (panel.isNull()) co_return chosen;
    if (result == QDialog::Accepted) {
        for (const QString& file : panel->selectedFiles()) chosen.push_back(file.toStdString());
    }
    panel->deleteLater();
    co_return chosen;
}

}  // namespace tessarine
