#include "app/ui/storagekeys/storage_header_backup_view.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/ui/dialogs/busy_indicator.h"
#include "app/ui/dialogs/content_fitting_dialog.h"
#include "app/ui/dialogs/platform_button_row.h"
#include "app/ui/storagekeys/sheet_texts.h"

namespace tessarine {
namespace {

constexpr int kSheetWidth = 470;

}  // namespace

StorageHeaderBackupView::StorageHeaderBackupView(StorageHeaderBackupModel* model, KeyFileListEditing editKeyFiles,
                                                 QWidget* parent)
    : QWidget(parent), model_(model), editKeyFiles_(std::move(editKeyFiles)) {
    model_->setParent(this);
    const SavedStorageItem& item = model_->item();
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(12);
    stack->addWidget(makeTitleLabel(sheetText("Back Up Key Block"), content));
    auto* name = new QLabel(QString::fromStdString(item.displayFileName()), content);
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    stack->addWidget(name);
    auto* path = makeNoteLabel({}, content);
    showElidedPath(path, QString::fromStdString(item.displayPath()), kSheetWidth - 40);
    stack->addWidget(path);

    // The form and the success screen take turns; a hidden one takes no room.
    auto* form = form_ = new QWidget(content);
    auto* formStack = new QVBoxLayout(form);
    formStack->setContentsMargins(0, 0, 0, 0);
    formStack->setSpacing(12);
    formStack->addWidget(makeNoteLabel(sheetText("Keep this backup safe. Restoring it later can restore the "
                                                 "passwords that were valid when it was created."),
                                       form));
    password_ = new QLineEdit(form);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(sheetText("Current password"));
    password_->setAccessibleName(sheetText("Current password"));
    formStack->addWidget(password_);
    keyFiles_ = new QPushButton(form);
    formStack->addWidget(keyFiles_, 0, Qt::AlignLeft);
    error_ = makeProblemLabel(form);
    formStack->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    progress_ = makeBusyIndicator(sheetText("Working"), form);
    cancelling_ = makeNoteLabel(sheetText("Cancelling…"), form);
    cancelling_->setWordWrap(false);
    cancel_ = new QPushButton(sheetText("Cancel"), form);
    choose_ = new QPushButton(sheetText("Choose Location…"), form);
    choose_->setDefault(true);
    buttons->addWidget(progress_);
    buttons->addWidget(cancelling_);
    buttons->addStretch();
    addPlatformButtons(*buttons, *cancel_, *choose_);
    formStack->addLayout(buttons);

    auto* success = success_ = new QWidget(content);
    auto* successStack = new QVBoxLayout(success);
    successStack->setContentsMargins(0, 0, 0, 0);
    successStack->setSpacing(12);
    successStack->addWidget(makeSuccessHeading(sheetText("Key-block backup saved"), success));
    savedPath_ = makeNoteLabel({}, success);
    savedPath_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    successStack->addWidget(savedPath_);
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
    dialog_ = new ContentFittingDialog(content, kSheetWidth, this);
    outer->addWidget(dialog_);

    connect(password_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setPassword(text.toStdString()); });
    connect(keyFiles_, &QPushButton::clicked, this, [this] {
        if (!editKeyFiles_) return;
        QPointer<StorageHeaderBackupModel> held(model_);
        editKeyFiles_(this, model_->keyFiles(), [held](std::vector<StorageKeyFileSelection> edited) {
            if (!held.isNull()) held->setKeyFiles(std::move(edited));
        });
    });
    connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
    connect(choose_, &QPushButton::clicked, this, [this] { model_->backUp(); });
    connect(done_, &QPushButton::clicked, this, [this] { model_->onFinish(); });
    // Return is the default button's of the page shown (the password field's
    // submit is the same action), Escape the Cancel button's.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (model_->didSucceed()) {
                model_->onFinish();
            } else {
                model_->backUp();
            }
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (!model_->didSucceed() && model_->canCancel()) model_->cancel();
    });

    connect(model_, &StorageHeaderBackupModel::changed, this, &StorageHeaderBackupView::refresh);
    refresh();
}

void StorageHeaderBackupView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!model_->didSucceed()) password_->setFocus();
}

void StorageHeaderBackupView::refresh() {
    const StorageHeaderBackupModel& model = *model_;
    const bool working = model.isWorking();
    if (model.didSucceed() && !success_->isVisibleTo(this)) {
        form_->hide();
        success_->show();
        done_->setFocus();
    }
    const QString typed = QString::fromStdString(model.password());
    if (password_->text() != typed) password_->setText(typed);
    password_->setEnabled(!working);
    keyFiles_->setText(sheetText("Key Files (%1)…").arg(model.keyFiles().size()));
    keyFiles_->setAccessibleName(keyFiles_->text());
    keyFiles_->setEnabled(!working);
    showProblem(error_, model.errorMessage());
    progress_->setVisible(working);
    cancelling_->setVisible(working && model.isCancelling());
    cancel_->setEnabled(model.canCancel());
    choose_->setEnabled(model.canBackUp());
    savedPath_->setText(model.savedURL() ? QString::fromStdString(model.savedURL()->path()) : QString());
    savedPath_->setVisible(model.savedURL().has_value());
    dialog_->fitToContent();
    adjustSize();
}

}  // namespace tessarine
