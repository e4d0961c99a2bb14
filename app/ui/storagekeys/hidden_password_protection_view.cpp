/*
 * Builds a small form whose whole state lives in the ChangeStoragePasswordModel it is given.
 * Control runs in a loop: a keystroke or click calls the model, the model emits changed, and
 * refresh copies the model's values back into the widgets. A change made elsewhere in the model
 * therefore shows here too. The constructor connects everything first and then calls refresh once,
 * which fills the texts it left empty.
 */
#include "app/ui/storagekeys/hidden_password_protection_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/dialogs/platform_button_row.h"
#include "app/ui/storagekeys/sheet_texts.h"

namespace tessarine {

// The model is kept as a reference, so it must outlive this view; the editor function is moved in
// and may be empty.
AdditionalHiddenPasswordProtectionView::AdditionalHiddenPasswordProtectionView(ChangeStoragePasswordModel& model,
                                                                               KeyFileListEditing editKeyFiles,
                                                                               QWidget* parent)
    : QWidget(parent), model_(model), editKeyFiles_(std::move(editKeyFiles)) {
    setFixedWidth(430);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(12);
    stack->addWidget(makeTitleLabel(sheetText("Protect Another Hidden Volume"), this));
    stack->addWidget(makeNoteLabel(sheetText("Credentials are checked before adding the new password. Include each "
                                             "hidden password and private-key access method separately, including "
                                             "alternatives for the same volume."),
                                   this));

    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(sheetText("Existing hidden volume password"));
    password_->setAccessibleName(sheetText("Existing hidden volume password"));
    stack->addWidget(password_);

    keyFiles_ = new QPushButton(this);
    stack->addWidget(keyFiles_, 0, Qt::AlignLeft);

    auto* privateRow = new QHBoxLayout;
    privateKey_ = new QPushButton(sheetText("Private Key (PKCS#12)…"), this);
    removePrivateKey_ = new QPushButton(sheetText("Remove"), this);
    privateRow->addWidget(privateKey_);
    privateRow->addWidget(removePrivateKey_);
    privateRow->addStretch();
    stack->addLayout(privateRow);
    privateKeyName_ = makeNoteLabel({}, this);
    privateKeyHint_ =
        makeNoteLabel(sheetText("Enter the PKCS#12 password. Include each access method separately."), this);
    stack->addWidget(privateKeyName_);
    stack->addWidget(privateKeyHint_);
    error_ = makeProblemLabel(this);
    stack->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(sheetText("Cancel"), this);
    include_ = new QPushButton(sheetText("Include"), this);
    addPlatformButtons(*buttons, *cancel_, *include_);
    stack->addLayout(buttons);

    // textEdited fires for the user's typing but not for setText, so the write-back in refresh
    // does not call the model again.
    connect(password_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_.setProtectingPassword(text.toStdString()); });
    connect(keyFiles_, &QPushButton::clicked, this, [this] {
        if (!editKeyFiles_) return;
        // The editor may deliver its list after the model is gone, so the callback holds a
        // QPointer, which is null by then, and drops the result. It captures the model and not
        // this view, so the callback itself does not need the view to exist.
        QPointer<ChangeStoragePasswordModel> model(&model_);
        editKeyFiles_(this, model_.protectingKeys(), [model](std::vector<StorageKeyFileSelection> edited) {
            if (!model.isNull()) model->setProtectingKeys(std::move(edited));
        });
    });
    connect(privateKey_, &QPushButton::clicked, this, [this] { model_.chooseProtectionPrivateKey(); });
    connect(removePrivateKey_, &QPushButton::clicked, this, [this] { model_.removeProtectionPrivateKey(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.resetProtectionEntry(); });
    connect(include_, &QPushButton::clicked, this, [this] { model_.addProtectedHiddenPassword(); });
    // In its dialog Return is Include's wherever the focus is (no other button
    // takes it), and Escape rejects the dialog, which drops the entry.
    for (QPushButton* button : {keyFiles_, privateKey_, removePrivateKey_, cancel_, include_})
        button->setAutoDefault(false);
    include_->setDefault(true);

    connect(&model_, &ChangeStoragePasswordModel::changed, this, &AdditionalHiddenPasswordProtectionView::refresh);
    refresh();
}

void AdditionalHiddenPasswordProtectionView::refresh() {
    const QString password = QString::fromStdString(model_.protectingPassword());
    // Writing equal text would still move the cursor to the end, so while the user types in the
    // middle of the password the field must be left alone.
    if (password_->text() != password) password_->setText(password);
    keyFiles_->setText(sheetText("Key Files (%1)…").arg(model_.protectingKeys().size()));
    keyFiles_->setAccessibleName(keyFiles_->text());
    const bool choosing = model_.isChoosingProtectionPrivateKey();
    // While a private key is being chosen, both private-key buttons are off, so neither a second
    // choice nor a removal can start from here.
    privateKey_->setEnabled(!choosing);
    const auto& chosen = model_.protectingPrivateKey();
    removePrivateKey_->setVisible(chosen.has_value());
    removePrivateKey_->setEnabled(!choosing);
    privateKeyName_->setVisible(chosen.has_value());
    privateKeyHint_->setVisible(chosen.has_value());
    // The name label is written only with a key present; without one it keeps its old text, hidden
    // by the lines above.
    if (chosen) privateKeyName_->setText(QString::fromStdString(StorageURL::fileURL(chosen->url).lastPathComponent()));
    showProblem(error_, model_.protectionFactorError());
    include_->setEnabled(model_.canAddProtectedHiddenPassword());
}

}  // namespace tessarine
