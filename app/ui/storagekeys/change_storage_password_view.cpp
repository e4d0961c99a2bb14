/*
 * Builds the sheet for changing or adding a password: a form page and a success page in one stack,
 * both driven by ChangeStoragePasswordModel. Widget signals write user input into the model, its
 * changed() signal runs refresh(), and refresh() redraws the widgets from the model, so the model
 * is the one source of state. The controls for hidden volumes and key files are created for an add
 * only, and code that touches them depends on that condition. The protection entry lives in a
 * dialog of its own, which opens and closes with a flag in the model.
 */
#include "app/ui/storagekeys/change_storage_password_view.h"

#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/ui/dialogs/busy_indicator.h"
#include "app/ui/dialogs/platform_button_row.h"
#include "app/ui/storagekeys/hidden_password_protection_view.h"
#include "app/ui/storagekeys/sheet_texts.h"

namespace tessarine {
namespace {

// Names which of the model's key-file lists an edit is for. editKeyFiles() treats a value other
// than the first two as the new password's list.
enum KeyFileTarget { existingTarget, hiddenTarget, newTarget };

// The accessible name is passed apart from the placeholder because they can differ: for an add,
// the first field shows "Current password" but is announced as "Main volume password".
QLineEdit* makeSecureField(const QString& placeholder, const QString& accessibleName, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(accessibleName);
    return field;
}

// QLineEdit::setText() moves the cursor to the end. Since each keystroke leads back here through
// changed() and refresh(), writing equal text would throw the cursor out of the middle of a
// password being corrected.
void setTextKeepingCursor(QLineEdit* field, const std::string& text) {
    const QString wanted = QString::fromStdString(text);
    if (field->text() != wanted) field->setText(wanted);
}

}  // namespace

ChangeStoragePasswordView::ChangeStoragePasswordView(ChangeStoragePasswordModel* model, KeyFileListEditing editKeyFiles,
                                                     QWidget* parent)
    : QWidget(parent), model_(model), editKeyFiles_(std::move(editKeyFiles)) {
    // The view becomes the owner, so deleting the sheet deletes the model. That is why the running
    // operation and the file callbacks hold the model through QPointer.
    model_->setParent(this);
    // At least the designed width; wider where this desktop's font needs it
    // for a check box's one line, also once a hidden section comes up.
    setMinimumWidth(470);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSizeConstraint(QLayout::SetMinimumSize);
    pages_ = new QStackedWidget(this);
    outer->addWidget(pages_);
    auto* form = new QWidget(pages_);
    auto* success = new QWidget(pages_);
    // Both pages exist from the start, so refresh() can write to the form's fields even while the
    // success page is shown.
    buildForm(form);
    buildSuccess(success);
    pages_->addWidget(form);
    pages_->addWidget(success);
    // A stacked widget measures its hidden pages too. Ignored takes the success page out of that
    // measure, so it cannot stretch the form.
    success->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);

    // Return is the primary action of the page shown, Escape the Cancel button's,
    // in the sheet's own window: in the protection entry's window they are the
    // entry's, and a key there must never also cancel or submit the sheet.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        // Qt tells the main Return key from the keypad's Enter, so each needs its own shortcut.
        auto* shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (model_->didSucceed()) {
                finish();
            } else {
                // No check is needed before this call: submit() returns by itself when the input
                // is incomplete or an operation is running.
                model_->submit();
            }
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // Follows the Cancel button: Escape does nothing during a change or once a cancellation
        // has been requested, nor on the success page.
        if (!model_->didSucceed() && cancel_->isEnabled()) cancelOrClose();
    });

    connect(model_, &ChangeStoragePasswordModel::changed, this, &ChangeStoragePasswordView::refresh);
    // The model has not emitted anything for its initial state, so the first pass is made by hand.
    // It fills in the key-file captions and hides the sections that do not apply yet.
    refresh();
}

// Creates and connects the widgets but leaves visibility, enabling and counts to refresh().
void ChangeStoragePasswordView::buildForm(QWidget* page) {
    const bool adding = model_->operation() == StoragePasswordOperation::add;
    const SavedStorageItem& item = model_->item();
    auto* stack = new QVBoxLayout(page);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(18);

    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    header->addWidget(makeTitleLabel(QString::fromStdString(title(model_->operation())), page));
    auto* name = new QLabel(QString::fromStdString(item.displayFileName()), page);
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    header->addWidget(name);
    auto* path = makeNoteLabel({}, page);
    path->setWordWrap(false);
    // Elided once, for the narrowest sheet: 470 pixels less a margin of 20 on both sides leaves
    // 430. Cutting in the middle keeps the start of the path and the file name's end in sight, and
    // the tooltip has the full path.
    path->setText(path->fontMetrics().elidedText(QString::fromStdString(item.displayPath()), Qt::ElideMiddle, 430));
    path->setToolTip(QString::fromStdString(item.displayPath()));
    header->addWidget(path);
    stack->addLayout(header);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    // Advanced by the last widget of each line, so a label and its field share a row. An add fills
    // current 0, check box 1, hidden 2, new 3 and verify 4; a change fills current 0, new 1 and
    // verify 2.
    int row = 0;
    currentLabel_ = new QLabel(adding ? sheetText("Main volume password") : sheetText("Current password"), page);
    current_ = makeSecureField(sheetText("Current password"), currentLabel_->text(), page);
    grid->addWidget(currentLabel_, row, 0, Qt::AlignRight);
    grid->addWidget(current_, row++, 1);
    if (adding) {
        addsToHidden_ = new QCheckBox(sheetText("Add password to a hidden volume"), page);
        grid->addWidget(addsToHidden_, row++, 1);
        hiddenLabel_ = new QLabel(sheetText("Existing hidden volume password"), page);
        hidden_ = makeSecureField(sheetText("Existing hidden volume password"), hiddenLabel_->text(), page);
        grid->addWidget(hiddenLabel_, row, 0, Qt::AlignRight);
        grid->addWidget(hidden_, row++, 1);
    }
    auto* newLabel = new QLabel(sheetText("New password"), page);
    new_ = makeSecureField(sheetText("New password"), newLabel->text(), page);
    grid->addWidget(newLabel, row, 0, Qt::AlignRight);
    grid->addWidget(new_, row++, 1);
    auto* verifyLabel = new QLabel(sheetText("Verify"), page);
    verify_ = makeSecureField(sheetText("Verify new password"), sheetText("Verify new password"), page);
    grid->addWidget(verifyLabel, row, 0, Qt::AlignRight);
    grid->addWidget(verify_, row++, 1);
    stack->addLayout(grid);

    // textEdited reports typing only, not setText(), so the values refresh() writes into the
    // fields do not come back as input.
    connect(current_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setCurrentPassword(text.toStdString()); });
    connect(new_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setNewPassword(text.toStdString()); });
    connect(verify_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setVerifyPassword(text.toStdString()); });

    if (adding) {
        connect(addsToHidden_, &QCheckBox::toggled, this, [this](bool on) {
            // toggled fires for setChecked() as well as for clicks; a value the model already
            // holds needs no reaction. Below, the setter has to come first because the reaction
            // reads the new value.
            if (on == model_->addsToHiddenVolume()) return;
            model_->setAddsToHiddenVolume(on);
            model_->addsToHiddenVolumeChanged();
        });
        connect(hidden_, &QLineEdit::textEdited, this,
                [this](const QString& text) { model_->setHiddenPassword(text.toStdString()); });

        addSection_ = new QWidget(page);
        auto* section = new QVBoxLayout(addSection_);
        section->setContentsMargins(0, 0, 0, 0);
        section->setSpacing(12);
        section->addWidget(makeNoteLabel(
            sheetText("Either password can open the storage. Keep any associated key files unchanged."), addSection_));
        auto* keyRow = new QHBoxLayout;
        // Created without a caption: the text includes the number of files and is written by
        // refresh().
        existingKeys_ = new QPushButton(addSection_);
        newKeys_ = new QPushButton(addSection_);
        keyRow->addWidget(existingKeys_);
        keyRow->addWidget(newKeys_);
        keyRow->addStretch();
        section->addLayout(keyRow);
        preserve_ = new QCheckBox(sheetText("Preserve hidden passwords"), addSection_);
        section->addWidget(preserve_);
        hiddenKeys_ = new QPushButton(addSection_);
        section->addWidget(hiddenKeys_, 0, Qt::AlignLeft);
        section->addWidget(makeNoteLabel(sheetText("Include each hidden password and private-key access method "
                                                   "separately. Unspecified access methods may stop working."),
                                         addSection_));
        // One widget around the entries and the confirmation, so a single setVisible() covers
        // them. It is shown in the same cases in which canSubmit() demands the confirmation.
        protectionBlock_ = new QWidget(addSection_);
        auto* block = new QVBoxLayout(protectionBlock_);
        block->setContentsMargins(0, 0, 0, 0);
        auto* protectRow = new QHBoxLayout;
        protectAnother_ = new QPushButton(sheetText("Protect Another Hidden Volume…"), protectionBlock_);
        protectionCount_ = makeNoteLabel({}, protectionBlock_);
        protectionCount_->setWordWrap(false);
        clearProtection_ = new QPushButton(sheetText("Clear"), protectionBlock_);
        protectRow->addWidget(protectAnother_);
        protectRow->addWidget(protectionCount_);
        protectRow->addWidget(clearProtection_);
        protectRow->addStretch();
        block->addLayout(protectRow);
        confirm_ = new QCheckBox(sheetText("I have included every hidden access method that must remain usable."),
                                 protectionBlock_);
        block->addWidget(confirm_);
        section->addWidget(protectionBlock_);
        stack->addWidget(addSection_);

        connect(existingKeys_, &QPushButton::clicked, this, [this] { editKeyFiles(existingTarget); });
        connect(newKeys_, &QPushButton::clicked, this, [this] { editKeyFiles(newTarget); });
        connect(hiddenKeys_, &QPushButton::clicked, this, [this] { editKeyFiles(hiddenTarget); });
        connect(preserve_, &QCheckBox::toggled, this, [this](bool on) {
            // Choosing a hidden volume turns this flag on in the model, and refresh() then ticks
            // the box, which fires toggled. Without this return the reaction would run a second
            // time for a change the user did not make here.
            if (on == model_->protectsHiddenPasswords()) return;
            model_->setProtectsHiddenPasswords(on);
            model_->protectsHiddenPasswordsChanged();
        });
        // Only the flag is set. The dialog opens when changed() leads through refresh() to
        // presentProtection().
        connect(protectAnother_, &QPushButton::clicked, this, [this] { model_->setShowingHiddenProtection(true); });
        connect(clearProtection_, &QPushButton::clicked, this, [this] { model_->clearProtectedHiddenCredentials(); });
        connect(confirm_, &QCheckBox::toggled, this, [this](bool on) {
            // The model withdraws the confirmation itself when hidden input changes. The
            // comparison keeps the unticking done by refresh() from being written back as one more
            // change.
            if (on != model_->hasConfirmedHiddenPasswords()) model_->setHasConfirmedHiddenPasswords(on);
        });
    }

    validation_ = makeProblemLabel(page);
    error_ = makeProblemLabel(page);
    stack->addWidget(validation_);
    stack->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    progress_ = makeBusyIndicator(sheetText("Working"), page);
    cancelling_ = makeNoteLabel(sheetText("Cancelling…"), page);
    cancelling_->setWordWrap(false);
    cancel_ = new QPushButton(sheetText("Cancel"), page);
    primary_ = new QPushButton(QString::fromStdString(title(model_->operation())), page);
    primary_->setDefault(true);
    buttons->addWidget(progress_);
    buttons->addStretch();
    buttons->addWidget(cancelling_);
    addPlatformButtons(*buttons, *cancel_, *primary_);
    stack->addLayout(buttons);
    stack->addStretch();

    connect(cancel_, &QPushButton::clicked, this, [this] { cancelOrClose(); });
    connect(primary_, &QPushButton::clicked, this, [this] { model_->submit(); });
}

// The texts depend only on the operation and the item, which stay the same for the life of the
// model, so refresh() has nothing to update on this page.
void ChangeStoragePasswordView::buildSuccess(QWidget* page) {
    const bool adding = model_->operation() == StoragePasswordOperation::add;
    auto* stack = new QVBoxLayout(page);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(12);
    auto* mark = new QLabel(page);
    // Drawn for the pixel ratio in force when the sheet is built.
    mark->setPixmap(sheetSuccessMark(devicePixelRatioF()));
    mark->setAccessibleName(sheetText("Success"));
    stack->addWidget(mark, 0, Qt::AlignHCenter);
    auto* heading = makeTitleLabel(adding ? sheetText("Password Added") : sheetText("Password Changed"), page);
    stack->addWidget(heading, 0, Qt::AlignHCenter);
    successMessage_ = makeNoteLabel(adding ? sheetText("The existing and new passwords can both open the storage.")
                                           : sheetText("Use the new password the next time you open %1.")
                                                 .arg(QString::fromStdString(model_->item().displayFileName())),
                                    page);
    successMessage_->setAlignment(Qt::AlignHCenter);
    stack->addWidget(successMessage_);
    auto* row = new QHBoxLayout;
    row->addStretch();
    done_ = new QPushButton(sheetText("Done"), page);
    done_->setDefault(true);
    row->addWidget(done_);
    stack->addLayout(row);
    stack->addStretch();
    connect(done_, &QPushButton::clicked, this, [this] { finish(); });
}

// Runs on every changed(), which can come more than once for one user action, so each step must be
// harmless when repeated. Ticking a box here can fire its toggled handler, and those handlers
// compare with the model for that reason.
void ChangeStoragePasswordView::refresh() {
    const ChangeStoragePasswordModel& model = *model_;
    const bool working = model.isWorking();
    const bool adding = model.operation() == StoragePasswordOperation::add;
    const int page = model.didSucceed() ? 1 : 0;
    if (pages_->currentIndex() != page) {
        // The sheet takes the size of the page it shows.
        pages_->currentWidget()->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
        pages_->setCurrentIndex(page);
        // The page just left was set to Ignored above. Only the page shown now counts when
        // adjustSize() measures the sheet at the end.
        pages_->currentWidget()->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }

    setTextKeepingCursor(current_, model.currentPassword());
    setTextKeepingCursor(new_, model.newPassword());
    setTextKeepingCursor(verify_, model.verifyPassword());
    // Locked during the work, so the fields cannot drift from the request that was submitted.
    for (QWidget* field : {static_cast<QWidget*>(current_), static_cast<QWidget*>(new_), static_cast<QWidget*>(verify_),
                           static_cast<QWidget*>(currentLabel_)}) {
        field->setEnabled(!working);
    }
    // The widgets used in this block were created only for an add.
    if (adding) {
        const bool toHidden = model.addsToHiddenVolume();
        addsToHidden_->setChecked(toHidden);
        addsToHidden_->setEnabled(!working);
        hiddenLabel_->setVisible(toHidden);
        hidden_->setVisible(toHidden);
        hidden_->setEnabled(!working);
        setTextKeepingCursor(hidden_, model.hiddenPassword());
        existingKeys_->setText(sheetText("Existing Key Files (%1)…").arg(model.existingKeyFiles().size()));
        newKeys_->setText(sheetText("New Key Files (%1)…").arg(model.newKeyFiles().size()));
        hiddenKeys_->setText(sheetText("Hidden Key Files (%1)…").arg(model.hiddenKeyFiles().size()));
        for (QPushButton* button : {existingKeys_, newKeys_, hiddenKeys_}) {
            // Follows the caption, so a screen reader announces the current number of files too.
            button->setAccessibleName(button->text());
            button->setEnabled(!working);
        }
        preserve_->setChecked(model.protectsHiddenPasswords());
        // While the hidden volume is the target, protection is mandatory, so the box stays ticked
        // and cannot be changed.
        preserve_->setEnabled(!working && !toHidden);
        hiddenKeys_->setVisible(toHidden);
        protectionBlock_->setVisible(toHidden || model.protectsHiddenPasswords());
        const int64_t entries = model.protectedHiddenCount();
        protectionCount_->setText(sheetText("Protection entries: %1").arg(entries));
        // With zero entries there is nothing to count or clear, so the label and the Clear button
        // both disappear.
        protectionCount_->setVisible(entries > 0);
        clearProtection_->setVisible(entries > 0);
        protectAnother_->setEnabled(!working);
        clearProtection_->setEnabled(!working);
        confirm_->setChecked(model.hasConfirmedHiddenPasswords());
        confirm_->setEnabled(!working);
        presentProtection(model.showingHiddenProtection());
    }
    showProblem(validation_, model.validationMessage());
    showProblem(error_, model.errorMessage());
    progress_->setVisible(working);
    cancelling_->setVisible(model.isCancelling());
    // Idle, the button closes the sheet; during an add it asks for a stop and then goes dead until
    // the outcome arrives. During a change it is disabled throughout, because the model's cancel()
    // ignores a change.
    cancel_->setEnabled(!model.isCancelling() && !(working && !adding));
    primary_->setEnabled(model.canSubmit());
    // The sheet grows and shrinks with what it shows.
    adjustSize();
}

void ChangeStoragePasswordView::editKeyFiles(int target) {
    // Without an editor the key-file buttons have no effect.
    if (!editKeyFiles_) return;
    const std::vector<StorageKeyFileSelection>& selected = target == existingTarget ? model_->existingKeyFiles()
                                                           : target == hiddenTarget ? model_->hiddenKeyFiles()
                                                                                    : model_->newKeyFiles();
    // The editor may answer after the sheet is gone. The callback therefore captures the model
    // weakly and does not capture the view.
    QPointer<ChangeStoragePasswordModel> model(model_);
    editKeyFiles_(this, selected, [model, target](std::vector<StorageKeyFileSelection> edited) {
        if (model.isNull()) return;
        if (target == existingTarget) {
            model->setExistingKeyFiles(std::move(edited));
        } else if (target == hiddenTarget) {
            // Unlike the other two setters, this one also withdraws the confirmation of the hidden
            // access methods.
            model->setHiddenKeyFiles(std::move(edited));
        } else {
            model->setNewKeyFiles(std::move(edited));
        }
    });
}

void ChangeStoragePasswordView::cancelOrClose() {
    if (model_->isWorking()) {
        // The sheet stays open until the operation ends. A cancelled add then finishes through the
        // model's onFinish, not through finish() here.
        model_->cancel();
        return;
    }
    finish();
}

void ChangeStoragePasswordView::finish() {
    // Comes first, so the passwords are gone before the owner hears of the end. It emits
    // changed(), and the refresh that follows empties the line edits as well. After a success the
    // fields are already empty and the repetition does no harm.
    model_->clearEnteredCredentials();
    model_->onFinish();
    dismiss();
}

// Brings the dialog in line with the model's flag. As refresh() calls this each time, it does
// nothing when the two already agree.
void ChangeStoragePasswordView::presentProtection(bool shown) {
    if (!shown) {
        if (protectionDialog_) {
            protectionDialog_->hide();
            // This can run inside the dialog's own rejected signal, by way of
            // resetProtectionEntry() and refresh(). Deleting it on the spot would destroy the
            // sender, so deletion waits for the event loop while hide() removes the window at
            // once.
            protectionDialog_->deleteLater();
            // Cleared so that the next opening builds a new entry and does not reuse a dialog due
            // for deletion.
            protectionDialog_ = nullptr;
        }
        return;
    }
    if (protectionDialog_) return;
    auto* dialog = new QDialog(this);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(sheetText("Protect Another Hidden Volume"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // The entry works on the same model as the sheet, so its input lands in the fields that
    // canAddProtectedHiddenPassword() checks.
    layout->addWidget(new AdditionalHiddenPasswordProtectionView(*model_, editKeyFiles_, dialog));
    // Closing the window drops the entry as Cancel does.
    connect(dialog, &QDialog::rejected, this, [this] {
        // The reset turns the flag off and emits changed(); the refresh that follows reaches the
        // branch above, which removes this dialog.
        if (model_->showingHiddenProtection()) model_->resetProtectionEntry();
    });
    // Stored before show(), so a refresh arriving from then on finds the dialog and does not open
    // a second one.
    protectionDialog_ = dialog;
    // show() returns at once and lets refresh() finish, while window modality still blocks the
    // sheet behind.
    dialog->show();
}

}  // namespace tessarine
