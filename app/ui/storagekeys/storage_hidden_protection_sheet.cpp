/*
 * Collects the password, key files and private key of an existing hidden volume and has the
 * wizard's model add them as a protection entry. Input goes to the model through its setters, and
 * refresh redraws the sheet on the model's changed signal. The sheet does not close itself: Cancel
 * and closing the window ask the model to dismiss it, and the wizard view, which follows the
 * model, takes it down.
 */
#include "app/ui/storagekeys/storage_hidden_protection_sheet.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/dialogs/busy_indicator.h"
#include "app/ui/dialogs/content_fitting_dialog.h"
#include "app/ui/dialogs/password_field.h"
#include "app/ui/dialogs/platform_button_row.h"
#include "app/ui/newstorage/new_storage_sheet_parts.h"
#include "app/ui/storagekeys/hidden_protection_key_button.h"
#include "app/ui/storagekeys/sheet_texts.h"

namespace tessarine {
namespace {

QPushButton* sheetButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    // Buttons in a QDialog are auto-default from the start, and one with the focus would take
    // Return away from Protect.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

StorageHiddenProtectionSheet::StorageHiddenProtectionSheet(StorageHiddenCreationModel& model,
                                                           KeyFileListEditing editKeyFiles, QWidget* parent)
    : QDialog(parent), model_(model) {
    // Blocks the wizard's window under the sheet, while other windows stay usable.
    setWindowModality(Qt::WindowModal);
    setWindowTitle(sheetText("Protect Existing Hidden Volume"));
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(12);
    stack->addWidget(makeTitleLabel(sheetText("Protect Existing Hidden Volume"), content));

    password_ = new PasswordField(content);
    password_->setPlaceholderText(sheetText("Existing hidden volume password"));
    password_->setAccessibleName(password_->placeholderText());
    password_->onTextChanged = [this](std::string_view typed) { model_.setProtectPassword(std::string(typed)); };
    password_->onSubmit = [this] { model_.addProtection(); };
    stack->addWidget(password_);

    // The editor callback is moved on to this button; the sheet keeps no copy of its own.
    stack->addWidget(new HiddenProtectionKeyButton(model_, std::move(editKeyFiles), content), 0, Qt::AlignLeft);

    auto* privateRow = new QHBoxLayout;
    privateKey_ = sheetButton(sheetText("Private Key (PKCS#12)…"), content);
    removePrivateKey_ = sheetButton(sheetText("Remove"), content);
    removePrivateKey_->setAccessibleName(sheetText("Remove private key"));
    privateRow->addWidget(privateKey_);
    privateRow->addWidget(removePrivateKey_);
    privateRow->addStretch();
    stack->addLayout(privateRow);
    privateKeyName_ = makeCaptionNote({}, content);
    privateKeyHint_ = makeCaptionNote(sheetText("Enter the PKCS#12 password. Protect each password and private-key "
                                                "access method separately before creating another hidden volume."),
                                      content);
    stack->addWidget(privateKeyName_);
    stack->addWidget(privateKeyHint_);
    error_ = makeProblemLabel(content);
    stack->addWidget(error_);
    progress_ = makeBusyIndicator(sheetText("Working"), content);
    stack->addWidget(progress_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = sheetButton(sheetText("Cancel"), content);
    protect_ = new QPushButton(sheetText("Protect"), content);
    protect_->setDefault(true);
    addPlatformButtons(*buttons, *cancel_, *protect_);
    stack->addLayout(buttons);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    dialog_ = new ContentFittingDialog(content, kWidth, this);
    outer->addWidget(dialog_);
    // The window follows its content, which grows when the private-key lines or an error appear.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(privateKey_, &QPushButton::clicked, this, [this] { model_.chooseProtectionPrivateKey(); });
    connect(removePrivateKey_, &QPushButton::clicked, this, [this] { model_.removeProtectPrivateKey(); });
    connect(cancel_, &QPushButton::clicked, this, &StorageHiddenProtectionSheet::cancelPressed);
    connect(protect_, &QPushButton::clicked, this, [this] { model_.addProtection(); });
    connect(&model_, &StorageHiddenCreationModel::changed, this, &StorageHiddenProtectionSheet::refresh);
    refresh();
    // Comes after refresh, which sets whether the field is enabled; a disabled field could not
    // take the focus.
    password_->setWantsFocus(true);
}

StorageHiddenProtectionSheet::~StorageHiddenProtectionSheet() {
    // The field loses focus as the sheet goes: nothing reaches the model then.
    password_->onTextChanged = nullptr;
    // The callbacks capture this, and the field is deleted later, by the base destructor.
    password_->onSubmit = nullptr;
}

// QDialog also comes here when its window is closed. The base version is not called, so the sheet
// stays up until the model's change makes the wizard view remove it.
void StorageHiddenProtectionSheet::reject() {
    // Closing the window is Cancel without a running check, refused with one.
    if (!model_.isWorking()) model_.dismissProtection();
}

void StorageHiddenProtectionSheet::keyPressEvent(QKeyEvent* event) {
    // Taken before QDialog sees it, which would call reject() and so do nothing during a check.
    // Here Escape acts as the Cancel button and can stop the check.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        cancelPressed();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void StorageHiddenProtectionSheet::cancelPressed() {
    // Tested here because Escape arrives without passing through the button and its enabled state.
    if (!model_.canCancel()) return;
    if (model_.isWorking()) {
        // During a check the first Cancel stops the work and does not ask for the sheet to be
        // dismissed; pressed while idle, it does.
        model_.cancel();
    } else {
        model_.dismissProtection();
    }
}

void StorageHiddenProtectionSheet::refresh() {
    const bool working = model_.isWorking();
    password_->setBoundText(model_.protectPassword());
    password_->setEnabled(!working);
    // Disabled while a key is being chosen too, so that a second chooser cannot be started from
    // here.
    privateKey_->setEnabled(!working && !model_.isChoosingProtectionKey());
    const auto& chosen = model_.protectPrivateKey();
    removePrivateKey_->setVisible(chosen.has_value());
    removePrivateKey_->setEnabled(!working);
    privateKeyName_->setVisible(chosen.has_value());
    privateKeyHint_->setVisible(chosen.has_value());
    // Without a key the old name remains in the label, which is hidden by then.
    if (chosen) privateKeyName_->setText(QString::fromStdString(StorageURL::fileURL(chosen->url).lastPathComponent()));
    showProblem(error_, model_.protectionError());
    progress_->setVisible(working);
    // Not tied to the working flag, because Cancel must stay available to stop a check.
    cancel_->setEnabled(model_.canCancel());
    protect_->setEnabled(model_.canAddProtection());
    // Last, so that the size takes in the lines just shown or hidden.
    dialog_->fitToContent();
}

}  // namespace tessarine
