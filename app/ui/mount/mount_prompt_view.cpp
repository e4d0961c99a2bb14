/*
 * Builds the mount prompt's widgets once and from then on redraws them from the model. Input goes
 * into the model through its setters and actions; the model answers with changed(), and refresh()
 * copies its state back into the widgets. A read-only change and the first show also start a
 * file-access check, and a newer one stops its predecessor. The key file editor and the NTFS alert
 * open from refresh() when the model's flags ask for them, with editor_ and alertShown_ keeping a
 * second copy from opening. The view holds the model by reference and does not own it.
 */
#include "app/ui/mount/mount_prompt_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

#include "app/runtime/user_defaults_observer.h"
#include "app/ui/dialogs/busy_indicator.h"
#include "app/ui/dialogs/content_fitting_dialog.h"
#include "app/ui/dialogs/dialog_symbols.h"
#include "app/ui/dialogs/key_files_editor.h"
#include "app/ui/dialogs/middle_elided_label.h"
#include "app/ui/dialogs/password_field.h"
#include "app/ui/dialogs/platform_button_row.h"
#include "app/volumes/volume_texts.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {
namespace {

// Shown by presentNTFSAlert(), whose first button carries out the read-only opening offered here,
// so keep the wording and that button in step.
constexpr const char* kNTFSAlertMessage =
    "The NTFS journal cannot be used safely for writing by this version of Tessarine Mount. You can open the "
    "storage read-only. To check NTFS in Windows, close the container on every computer and make a copy first. "
    "Mount the copy in Tessarine for Windows, then run chkdsk X: /f as administrator, using the mounted volume’s "
    "drive letter instead of X:. After recovery, safely dismount it and retry on macOS. Repair changes the file "
    "system and can lose damaged files. A successful check does not guarantee that this SDK supports the "
    "remaining journal format.";

// Passes the length explicitly, so the view needs no terminating zero. Decoding as UTF-8 matters
// for names and for texts with typographic apostrophes.
QString text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Caption and callout texts: smaller, in the secondary colour.
QLabel* secondaryLabel(const QString& content, bool caption) {
    // Sizes scale from the label's default font: at 13 points a caption gets 11.05 and a callout
    // 12.35. The colour is a palette role, so it follows the theme.
    auto* label = new QLabel(content);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * (caption ? 0.85 : 0.95));
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Inside a QDialog, Qt makes push buttons auto-default, and a focused one would then take Return
// away from Mount. Mount is therefore created without this helper.
QPushButton* button(const QString& title) {
    auto* made = new QPushButton(title);
    made->setAutoDefault(false);
    return made;
}

}  // namespace

// Controls that do not apply to the target are not created and their pointers stay null, which
// refresh() and the tab order test for. The signals are connected once the widgets exist, and
// refresh() comes last to fill them in.
MountPromptView::MountPromptView(MountPromptModel& model, Services services, QWidget* parent)
    : QWidget(parent), model_(model), services_(std::move(services)) {
    const MountPromptModel::Target& target = model_.target();
    const bool localTVC = target.isLocalTVC();

    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(16);
    auto* icon = new QLabel;
    icon->setPixmap(dialogSymbolIcon(DialogSymbol::applicationIcon).pixmap(64, 64));
    icon->setFixedSize(64, 64);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    row->addLayout(column, 1);

    title_ = new QLabel(QStringLiteral("Enter the password for “%1”").arg(text(target.displayName())));
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    title_->setWordWrap(true);
    column->addWidget(title_);
    location_ = new MiddleElidedLabel(text(model_.locationText()), 1);
    QFont caption = location_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    location_->setFont(caption);
    column->addWidget(location_);
    if (model_.note()) {
        note_ = secondaryLabel(text(*model_.note()), false);
        column->addWidget(note_);
    }

    field_ = new PasswordField;
    // Typing goes to the model, and refresh() hands the model's password back through
    // setBoundText(), so a password cleared by the model also disappears from the field.
    field_->onTextChanged = [this](std::string_view typed) { model_.setPassword(typed); };
    field_->onSubmit = [this] { model_.mount(); };
    column->addWidget(field_);

    readOnly_ = new QCheckBox(QStringLiteral("Mount read-only"));
    // clicked fires for the user's action but not for setChecked(), so refresh() can set the box
    // without calling back into the model. The refresh afterwards is needed because Qt has already
    // flipped the box, while the model may have kept its old value.
    connect(readOnly_, &QCheckBox::clicked, this, [this](bool checked) {
        if (!readOnlyForced()) model_.setReadOnly(checked);
        refresh();
    });
    column->addWidget(readOnly_);
    editionNote_ = secondaryLabel(
        QStringLiteral("This edition opens local storages read-only. SMB storage access is unavailable."), true);
    column->addWidget(editionNote_);

    // Key files, private key and header backup are offered for local "tvc" files alone; for other
    // targets these pointers stay null.
    if (localTVC) {
        keyFiles_ = button(QString());
        connect(keyFiles_, &QPushButton::clicked, this, [this] { model_.setChoosingKeyFiles(true); });
        column->addWidget(keyFiles_, 0, Qt::AlignLeft);

        auto* privateRow = new QHBoxLayout;
        privateKey_ = button(QStringLiteral("Private Key (PKCS#12)…"));
        removePrivateKey_ = button(QStringLiteral("Remove"));
        removePrivateKey_->setAccessibleName(QStringLiteral("Remove private key"));
        connect(privateKey_, &QPushButton::clicked, this, [this] { model_.choosePrivateKey(); });
        connect(removePrivateKey_, &QPushButton::clicked, this, [this] { model_.removePrivateKey(); });
        privateRow->addWidget(privateKey_);
        privateRow->addWidget(removePrivateKey_);
        privateRow->addStretch();
        column->addLayout(privateRow);
        privateKeyName_ = secondaryLabel(QString(), true);
        privateKeyHint_ =
            secondaryLabel(QStringLiteral("Enter the PKCS#12 password. It can differ from the volume password."), true);
        column->addWidget(privateKeyName_);
        column->addWidget(privateKeyHint_);

        // The backup controls depend on the native engine as well, so useBackup_ can be null while
        // keyFiles_ is not. refresh() tests the two separately for this reason.
        if (model_.manager().system().native->nativeTVCEnabled) {
            useBackup_ = new QCheckBox(QStringLiteral("Use key-block backup"));
            connect(useBackup_, &QCheckBox::clicked, this, [this](bool checked) {
                model_.setUsesHeaderBackup(checked);
                refresh();
            });
            column->addWidget(useBackup_);
            selectBackup_ = button(QStringLiteral("Select Backup…"));
            connect(selectBackup_, &QPushButton::clicked, this, [this] { model_.chooseHeaderBackup(); });
            column->addWidget(selectBackup_, 0, Qt::AlignLeft);
            backupPath_ = new MiddleElidedLabel(QString(), 2);
            backupPath_->setFont(caption);
            column->addWidget(backupPath_);
            backupHint_ = secondaryLabel(QStringLiteral("Opens read-only using the selected backup. The storage header "
                                                        "is not changed. Enter the password that was valid when the "
                                                        "backup was created."),
                                         true);
            column->addWidget(backupHint_);
        }
    }

    hiddenWarning_ = new QWidget;
    auto* warningRow = new QHBoxLayout(hiddenWarning_);
    warningRow->setContentsMargins(0, 0, 0, 0);
    auto* triangle = new QLabel;
    triangle->setPixmap(dialogSymbolIcon(DialogSymbol::exclamationmarkTriangle).pixmap(16, 16));
    warningRow->addWidget(triangle, 0, Qt::AlignTop);
    auto* warning = new QLabel(
        QStringLiteral("If this password opens the main volume for writing, hidden data can be destroyed, even when "
                       "the hidden volume is closed. Open the main volume read-only to preserve hidden data."));
    warning->setWordWrap(true);
    warning->setStyleSheet(QStringLiteral("color: #c86400;"));
    warningRow->addWidget(warning, 1);
    column->addWidget(hiddenWarning_);

    remember_ = new QCheckBox(text(localizedVolumeText("Remember this password in my keychain")));
    connect(remember_, &QCheckBox::clicked, this, [this](bool checked) { model_.setRemember(checked); });
    column->addWidget(remember_);

    error_ = new QLabel;
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: red;"));
    // Selectable by mouse only: a label that takes the keyboard would take it
    // from the password field when a failed mount gives the field back.
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 4, 0, 0);
    progress_ = makeBusyIndicator(QStringLiteral("Working"));
    status_ = secondaryLabel(QString(), false);
    status_->setWordWrap(false);
    cancel_ = button(QStringLiteral("Cancel"));
    mount_ = new QPushButton(QStringLiteral("Mount"));
    mount_->setDefault(true);
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancel(); });
    connect(mount_, &QPushButton::clicked, this, [this] { model_.mount(); });
    buttons->addWidget(progress_);
    buttons->addWidget(status_);
    buttons->addStretch();
    addPlatformButtons(*buttons, *cancel_, *mount_);
    column->addLayout(buttons);
    column->addStretch();

    // Keyboard order: the Part's order of the controls.
    QList<QWidget*> order{field_, readOnly_};
    // Skips the controls that were not created. A cloud target, for example, gets password,
    // read-only, remember, Cancel, Mount.
    for (QWidget* optional :
         std::initializer_list<QWidget*>{keyFiles_, privateKey_, removePrivateKey_, useBackup_, selectBackup_}) {
        if (optional) order << optional;
    }
    order << remember_ << cancel_ << mount_;
    // Links neighbours from front to back, since setTabOrder() places the second widget directly
    // after the first and a later pair builds on the earlier one.
    for (qsizetype i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    dialog_ = new ContentFittingDialog(content, kWidth);
    outer->addWidget(dialog_);
    // The window takes the dialog's size, as it grows and shrinks.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(&model_, &MountPromptModel::changed, this, &MountPromptView::refresh);
    connect(&model_, &MountPromptModel::readOnlyChanged, this, &MountPromptView::startKeyedCheck);
    // Changed defaults can alter the result of the access check, so it runs again, except during a
    // mount. It gets no stop token, so startKeyedCheck() does not cancel it.
    if (services_.defaults) {
        connect(services_.defaults.get(), &UserDefaultsObserver::changed, this, [this] {
            if (model_.isMounting()) return;
            model_.checkSourceAccess();
        });
    }
    refresh();
}

// The check is a coroutine of the model, which may outlive this view; the stop drops a result
// nobody here waits for.
MountPromptView::~MountPromptView() {
    if (keyedCheck_) keyedCheck_->request_stop();
}

// Null while no editor is open.
KeyFilesEditor* MountPromptView::keyFilesEditor() const { return qobject_cast<KeyFilesEditor*>(editor_); }

// True for a cloud storage, for an edition limited to read-only, or while the header backup is in
// use. The view does not write this into the model: readOnly() may still be false, so code here
// must look at both.
bool MountPromptView::readOnlyForced() const {
    return model_.target().cloud || StorageBuildPolicy::readOnlyMountsOnly() || model_.usesHeaderBackup();
}

void MountPromptView::keyPressEvent(QKeyEvent* event) {
    // Escape is Cancel's, from whichever control has the focus.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (model_.canCancel()) model_.cancel();
        // Accepted even when cancelling is not possible; otherwise Escape would travel on to the
        // parent, where a dialog would close.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MountPromptView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events can repeat, for instance after hiding; only the first sets the focus and starts
    // the check.
    if (shown_) return;
    shown_ = true;
    field_->setWantsFocus(true);
    startKeyedCheck();
}

void MountPromptView::startKeyedCheck() {
    // A read-only change before the first show needs no check of its own, as showEvent() starts
    // one with the value current by then.
    if (!shown_) return;
    // Stop the old source before replacing it. The running check holds a token that shares the old
    // stop state, so it still sees the request after emplace(). With two quick toggles, only the
    // second check's result counts.
    if (keyedCheck_) keyedCheck_->request_stop();
    keyedCheck_.emplace();
    model_.checkSourceAccess(keyedCheck_->get_token());
}

// Safe to repeat: it derives the widgets' state from the model alone, apart from wasMounting_,
// which detects the end of a mount.
void MountPromptView::refresh() {
    const bool mounting = model_.isMounting();
    const bool forced = readOnlyForced();
    const bool localTVC = model_.target().isLocalTVC();

    field_->setBoundText(model_.password());
    field_->setEnabled(!mounting);
    // For a cloud storage with readOnly() false, the box is checked and disabled, and the
    // hidden-volume warning below stays away.
    readOnly_->setChecked(model_.readOnly() || forced);
    readOnly_->setEnabled(!mounting && !forced);
    editionNote_->setVisible(StorageBuildPolicy::readOnlyMountsOnly());
    // keyFiles_ stands for the whole group, because the constructor creates the private key
    // controls together with it.
    if (keyFiles_) {
        keyFiles_->setText(QStringLiteral("Key Files (%1)…").arg(model_.keyFiles().size()));
        keyFiles_->setEnabled(!mounting);
        privateKey_->setEnabled(!mounting && !model_.isChoosingPrivateKey());
        const bool hasKey = model_.privateKey().has_value();
        removePrivateKey_->setVisible(hasKey);
        removePrivateKey_->setEnabled(!mounting);
        privateKeyName_->setVisible(hasKey);
        privateKeyHint_->setVisible(hasKey);
        if (hasKey) {
            // Only the last path component is shown: "/keys/my.p12" becomes "my.p12".
            privateKeyName_->setText(
                QString::fromStdString(std::filesystem::path(model_.privateKey()->url).filename().string()));
        }
    }
    if (useBackup_) {
        const bool uses = model_.usesHeaderBackup();
        useBackup_->setChecked(uses);
        useBackup_->setEnabled(!mounting && !model_.isChoosingHeaderBackup());
        selectBackup_->setVisible(uses);
        selectBackup_->setEnabled(!mounting && !model_.isChoosingHeaderBackup());
        backupPath_->setVisible(uses && model_.headerBackup());
        if (model_.headerBackup()) backupPath_->setText(QString::fromStdString(model_.headerBackup()->url));
        backupHint_->setVisible(uses);
    }
    hiddenWarning_->setVisible(localTVC && !model_.readOnly() && !forced);
    remember_->setChecked(model_.remember());
    remember_->setEnabled(!mounting && model_.canRememberPassword());
    // An access error takes precedence over a mount error. Both getters return references, so this
    // is an alias into the model and not a copy; do not change the model while it is in use.
    const std::optional<std::string>& shownError =
        model_.sourceAccessError() ? model_.sourceAccessError() : model_.errorMessage();
    error_->setVisible(shownError.has_value());
    error_->setText(QString::fromStdString(shownError.value_or("")));

    QString status;
    if (mounting) {
        status = model_.isCancelling() ? QStringLiteral("Cancelling…") : QStringLiteral("Mounting…");
    } else if (model_.isCheckingSource()) {
        status = QStringLiteral("Checking file access…");
    }
    progress_->setVisible(!status.isEmpty());
    status_->setVisible(!status.isEmpty());
    status_->setText(status);
    cancel_->setEnabled(model_.canCancel());
    mount_->setEnabled(model_.canMount());

    // A failed mount gives the keyboard back to the password, selected, so
    // that typing replaces it.
    const bool failed = wasMounting_ && !mounting && shownError.has_value();
    wasMounting_ = mounting;
    if (failed && !model_.showsNTFSRecovery()) {
        field_->setFocus(Qt::OtherFocusReason);
        field_->selectAll();
    }

    if (model_.showsNTFSRecovery() && !mounting && !alertShown_) presentNTFSAlert();
    if (model_.isChoosingKeyFiles() && !editor_) presentKeyFilesEditor();
}

void MountPromptView::presentNTFSAlert() {
    // Without a presenter the model's flag stays set and nothing is shown.
    if (!services_.alerts) return;
    alertShown_ = true;
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = QStringLiteral("NTFS cannot be opened for writing");
    alert.informativeText = text(localizedVolumeText(kNTFSAlertMessage));
    // The order matters: the first button's response is the one that reopens read-only below.
    alert.buttons = {{QStringLiteral("Open Read-Only"), true, false, false},
                     {QStringLiteral("Cancel"), false, true, false}};
    // The lambda captures nothing and takes parameters instead: those are copied into the
    // coroutine frame, while captures would die with the temporary lambda at the first suspension.
    // The shared pointer keeps the presenter alive for the session.
    [](QPointer<MountPromptView> self, std::shared_ptr<AlertPresenter> alerts, AlertContent alert) -> QCoro::Task<> {
        QPointer<MountPromptModel> model(&self->model_);
        // Lets the session end without an answer once the model is gone or its flag has been
        // cleared elsewhere.
        std::function<bool()> isResolved = [model] { return model.isNull() || !model->showsNTFSRecovery(); };
        QCoro::Task<int> session = alerts->runModalSession(std::move(alert), std::stop_token(), std::move(isResolved));
        const int response = co_await std::move(session);
        // The prompt may have been closed while the alert was up, so both pointers are tested
        // again after the wait.
        if (self.isNull() || model.isNull()) co_return;
        self->alertShown_ = false;
        if (response == kAlertFirstButtonResponse) model->reopenReadOnly();
        model->setShowsNTFSRecovery(false);
    }(QPointer<MountPromptView>(this), services_.alerts, std::move(alert));
}

void MountPromptView::presentKeyFilesEditor() {
    auto* editor = new KeyFilesEditor(
        model_.keyFiles(),
        [this](std::vector<StorageKeyFileSelection> chosen) { model_.applyKeyFiles(std::move(chosen)); },
        services_.panels, window());
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor_ = editor;
    // finished covers accepting and rejecting alike. With this view as context, the connection
    // ends if the view is destroyed first.
    connect(editor, &QDialog::finished, this, [this] {
        editor_ = nullptr;
        model_.setChoosingKeyFiles(false);
    });
    // open() returns at once, unlike exec(), so refresh() is not held up in a nested event loop.
    editor->open();
}

}  // namespace tessarine
