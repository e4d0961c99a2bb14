/*
 * Builds the restore sheet around a shared KeyBlockSheet and keeps it in step with the model.
 * Clicks and keys call the model, the model emits changed(), and refresh() then sets every control
 * from the model's state. Nothing is stored here about the operation itself, so a new state in the
 * model needs only a line in refresh().
 */
#include "app/ui/storagekeys/storage_header_restore_view.h"

#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/ui/storagekeys/sheet_texts.h"

namespace tessarine {

StorageHeaderRestoreView::StorageHeaderRestoreView(StorageHeaderRestoreModel* model, KeyFileListEditing editKeyFiles,
                                                   QWidget* parent)
    : QWidget(parent),
      model_(model),
      sheet_(
          *this, model->item(),
          {"Restore Key Block",
           "The backup will replace the current key block and may restore old passwords. The filesystem is "
           "tested read-only and closed before anything is written.",
           "Password for the backup", "Restore", "Key-block backup restored"},
          [this](QVBoxLayout& stack, QWidget& page) {
              selectBackup_ = new QPushButton(sheetText("Select Backup…"), &page);
              stack.addWidget(selectBackup_, 0, Qt::AlignLeft);
              backupPath_ = makeNoteLabel({}, &page);
              backupPath_->hide();
              stack.addWidget(backupPath_);
          },
          [](QVBoxLayout& stack, QWidget& page) {
              stack.addWidget(makeNoteLabel(sheetText("Open the storage using a password and key files that were "
                                                      "valid when this backup was created."),
                                            &page));
          }) {
    // Qt parenting makes the view delete the model. A restore still running then finds its
    // QPointer null and shows nothing.
    model_->setParent(this);
    // Inside a dialog, an auto-default button would take Return as a click, and Restore must not
    // be reached that way.
    sheet_.cancel->setAutoDefault(false);
    sheet_.confirm->setAutoDefault(false);
    sheet_.confirm->setDefault(false);
    connect(selectBackup_, &QPushButton::clicked, this, [this] { model_->chooseBackup(); });
    sheet_.connect(model_, std::move(editKeyFiles), &StorageHeaderRestoreModel::restore);
    // Return is Done on the success screen and the password field's submit
    // on the form; nowhere else does it restore.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (model_->didSucceed()) {
                model_->onFinish();
            } else if (QApplication::focusWidget() == sheet_.password) {
                model_->restore();
            }
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // Escape does nothing on the success screen, nor while the Cancel button is disabled.
        if (!model_->didSucceed() && cancelEnabled()) model_->cancel();
    });

    connect(model_, &StorageHeaderRestoreModel::changed, this, &StorageHeaderRestoreView::refresh);
    // The first fill; changed() has not been emitted to this view yet.
    refresh();
}

void StorageHeaderRestoreView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!model_->didSucceed()) sheet_.password->setFocus();
}

// While the backup is checked Cancel is enabled, one click sets isCancelling_ and disables it, and
// from the filesystem test on mayCancel_ keeps it disabled.
bool StorageHeaderRestoreView::cancelEnabled() const {
    return !model_->isWorking() || (model_->mayCancel() && !model_->isCancelling());
}

void StorageHeaderRestoreView::refresh() {
    const StorageHeaderRestoreModel& model = *model_;
    const bool working = model.isWorking();
    sheet_.show(model);
    selectBackup_->setEnabled(!working);
    // Without a backup the label keeps its old text but is hidden by the next statement.
    if (model.backup())
        showElidedPath(backupPath_, QString::fromStdString(model.backup()->url), KeyBlockSheet::kPathWidth);
    backupPath_->setVisible(model.backup().has_value());
    sheet_.status->setText(QString::fromStdString(model.phase()));
    // Tied to working rather than to the text, because phase() still holds the last phase after a
    // run.
    sheet_.status->setVisible(working);
    sheet_.cancel->setEnabled(cancelEnabled());
    sheet_.confirm->setEnabled(model.canRestore());
    // Comes last, after the labels above have been shown or hidden.
    sheet_.fit();
}

}  // namespace tessarine
