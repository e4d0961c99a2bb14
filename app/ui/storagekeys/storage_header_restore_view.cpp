#include "app/ui/storagekeys/storage_header_restore_view.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/ui/dialogs/content_fitting_dialog.h"
#include "app/ui/dialogs/platform_button_row.h"
#include "app/ui/storagekeys/sheet_texts.h"

namespace tessarine {
namespace {

constexpr int kRestoreSheetWidth = 470;
// What a path may take of the sheet's width inside its margins.
constexpr int kRestorePathWidth = kRestoreSheetWidth - 40;

}  // namespace

StorageHeaderRestoreView::StorageHeaderRestoreView(StorageHeaderRestoreModel* model, KeyFileListEditing editKeyFiles,
                                                   QWidget* parent)
    : QWidget(parent), model_(model), editKeyFiles_(std::move(editKeyFiles)) {
    model_->setParent(this);
    const SavedStorageItem& item = model_->item();
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(12);
    stack->addWidget(makeTitleLabel(sheetText("Restore Key Block"), content));
    auto* name = new QLabel(QString::fromStdString(item.displayFileName()), content);
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    stack->addWidget(name);
    auto* path = makeNoteLabel({}, content);
    showElidedPath(path, QString::fromStdString(item.displayPath()), kRestorePathWidth);
    stack->addWidget(path);

    // The form and the success screen take turns; a hidden one takes no room.
    auto* form = form_ = new QWidget(content);
    auto* formStack = new QVBoxLayout(form);
    formStack->setContentsMargins(0, 0, 0, 0);
    formStack->setSpacing(12);
    formStack->addWidget(makeNoteLabel(sheetText("The backup will replace the current key block and may restore old "
                                                 "passwords. The filesystem is tested read-only and closed before "
                                                 "anything is written."),
                                       form));
    selectBackup_ = new QPushButton(sheetText("Select Backup…"), form);
    formStack->addWidget(selectBackup_, 0, Qt::AlignLeft);
    backupPath_ = makeNoteLabel({}, form);
    backupPath_->hide();
    formStack->addWidget(backupPath_);
    password_ = new QLineEdit(form);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(sheetText("Password for the backup"));
    password_->setAccessibleName(sheetText("Password for the backup"));
    formStack->addWidget(password_);
    keyFiles_ = new QPushButton(form);
    formStack->addWidget(keyFiles_, 0, Qt::AlignLeft);
    error_ = makeProblemLabel(form);
    formStack->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    progress_ = new QProgressBar(form);
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(48, 12);
    progress_->setAccessibleName(sheetText("Working"));
    phase_ = makeNoteLabel({}, form);
    phase_->setWordWrap(false);
    cancel_ = new QPushButton(sheetText("Cancel"), form);
    cancel_->setAutoDefault(false);
    restore_ = new QPushButton(sheetText("Restore"), form);
    restore_->setAutoDefault(false);
    restore_->setDefault(false);
    buttons->addWidget(progress_);
    buttons->addWidget(phase_);
    buttons->addStretch();
    addPlatformButtons(*buttons, *cancel_, *restore_);
    formStack->addLayout(buttons);

    auto* success = success_ = new QWidget(content);
    auto* successStack = new QVBoxLayout(success);
    successStack->setContentsMargins(0, 0, 0, 0);
    successStack->setSpacing(12);
    successStack->addWidget(makeSuccessHeading(sheetText("Key-block backup restored"), success));
    successStack->addWidget(makeNoteLabel(
        sheetText("Open the storage using a password and key files that were valid when this backup was created."),
        success));
    auto* doneRow = new QHBoxLayout;
    doneRow->addStretch();
    done_ = new QPushButton(sheetText("Done"), success);
    done_->setDefault(true);
    doneRow->addWidget(done_);
    successStack->addLayout(doneRow);
    success->hide();
    stack->addWidget(form);
    stack->addWidget(success);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    dialog_ = new ContentFittingDialog(content, kRestoreSheetWidth, this);
    outer->addWidget(dialog_);

    connect(selectBackup_, &QPushButton::clicked, this, [this] { model_->chooseBackup(); });
    connect(password_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setPassword(text.toStdString()); });
    connect(keyFiles_, &QPushButton::clicked, this, [this] {
        if (!editKeyFiles_) return;
        QPointer<StorageHeaderRestoreModel> held(model_);
        editKeyFiles_(this, model_->keyFiles(), [held](std::vector<StorageKeyFileSelection> edited) {
            if (!held.isNull()) held->setKeyFiles(std::move(edited));
        });
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
    connect(restore_, &QPushButton::clicked, this, [this] { model_->restore(); });
    connect(done_, &QPushButton::clicked, this, [this] { model_->onFinish(); });
    // Return is Done on the success screen and the password field's submit
    // on the form; nowhere else does it restore.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (model_->didSucceed()) {
                model_->onFinish();
            } else if (QApplication::focusWidget() == password_) {
                model_->restore();
            }
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (!model_->didSucceed() && cancelEnabled()) model_->cancel();
    });

    connect(model_, &StorageHeaderRestoreModel::changed, this, &StorageHeaderRestoreView::refresh);
    refresh();
}

void StorageHeaderRestoreView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!model_->didSucceed()) password_->setFocus();
}

bool StorageHeaderRestoreView::cancelEnabled() const {
    return !model_->isWorking() || (model_->mayCancel() && !model_->isCancelling());
}

void StorageHeaderRestoreView::refresh() {
    const StorageHeaderRestoreModel& model = *model_;
    const bool working = model.isWorking();
    if (model.didSucceed() && !success_->isVisibleTo(this)) {
        form_->hide();
        success_->show();
        done_->setFocus();
    }
    selectBackup_->setEnabled(!working);
    if (model.backup()) showElidedPath(backupPath_, QString::fromStdString(model.backup()->url), kRestorePathWidth);
    backupPath_->setVisible(model.backup().has_value());
    const QString typed = QString::fromStdString(model.password());
    if (password_->text() != typed) password_->setText(typed);
    password_->setEnabled(!working);
    keyFiles_->setText(sheetText("Key Files (%1)…").arg(model.keyFiles().size()));
    keyFiles_->setAccessibleName(keyFiles_->text());
    keyFiles_->setEnabled(!working);
    showProblem(error_, model.errorMessage());
    progress_->setVisible(working);
    phase_->setText(QString::fromStdString(model.phase()));
    phase_->setVisible(working);
    cancel_->setEnabled(cancelEnabled());
    restore_->setEnabled(model.canRestore());
    dialog_->fitToContent();
    adjustSize();
}

}  // namespace tessarine
