/*
 * Shows the backup model in a sheet and turns keys and buttons into calls on it. The flow is one
 * loop: an action changes the model, the model emits changed(), and refresh() sets every widget
 * from the model's state again. The view itself keeps no operation state, so a new visible state
 * belongs in the model and in refresh().
 */
#include "app/ui/storagekeys/storage_header_backup_view.h"

#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/ui/storagekeys/sheet_texts.h"

namespace tessarine {

StorageHeaderBackupView::StorageHeaderBackupView(StorageHeaderBackupModel* model, KeyFileListEditing editKeyFiles,
                                                 QWidget* parent)
    : QWidget(parent),
      model_(model),
      sheet_(*this, model->item(),
             {"Back Up Key Block",
              "Keep this backup safe. Restoring it later can restore the passwords that were valid when it was "
              "created.",
              "Current password", "Choose Location…", "Key-block backup saved"},
             {}, [this](QVBoxLayout& stack, QWidget& page) {
                 savedPath_ = makeNoteLabel({}, &page);
                 savedPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
                 stack.addWidget(savedPath_);
             }) {
    // The view now owns the model and deletes it with itself; a backup still running then finds
    // its QPointer null.
    model_->setParent(this);
    sheet_.status->setText(sheetText("Cancelling…"));
    sheet_.confirm->setDefault(true);
    sheet_.connect(model_, std::move(editKeyFiles), &StorageHeaderBackupModel::backUp);
    // Return is the default button's of the page shown (the password field's
    // submit is the same action), Escape the Cancel button's.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        // Return and the keypad's Enter are separate keys in Qt, hence one shortcut for each.
        auto* shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (model_->didSucceed()) {
                model_->onFinish();
            } else {
                // No check is needed here, as backUp() returns at once when canBackUp() is false.
                model_->backUp();
            }
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // Escape does nothing on the success page, nor while a backup can no longer be
        // interrupted.
        if (!model_->didSucceed() && model_->canCancel()) model_->cancel();
    });

    connect(model_, &StorageHeaderBackupModel::changed, this, &StorageHeaderBackupView::refresh);
    // No signal has come yet, so the first state is shown by hand.
    refresh();
}

void StorageHeaderBackupView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // After a success the password field is no longer of use, so showing the sheet again leaves
    // the focus alone.
    if (!model_->didSucceed()) sheet_.password->setFocus();
}

void StorageHeaderBackupView::refresh() {
    const StorageHeaderBackupModel& model = *model_;
    sheet_.show(model);
    sheet_.status->setVisible(model.isWorking() && model.isCancelling());
    sheet_.cancel->setEnabled(model.canCancel());
    sheet_.confirm->setEnabled(model.canBackUp());
    savedPath_->setText(model.savedURL() ? QString::fromStdString(model.savedURL()->path()) : QString());
    savedPath_->setVisible(model.savedURL().has_value());
    // Comes after the texts and visibility are set, since both can change the room the page needs.
    sheet_.fit();
}

}  // namespace tessarine
