/*
 * Builds the wizard window for a hidden volume and keeps its widgets in step with
 * StorageHiddenCreationModel. Input goes one way round: a control calls a model setter or
 * operation, and the model's changed signal runs refresh, which writes the state back into the
 * widgets. Refresh also touches pages that are not shown, so the pages, the error line and the
 * footer must exist before its first call. shownStep_ and wasWorking_ hold what the previous
 * refresh saw, so that a page switch or a focus move follows a transition. The protection sheet
 * follows a model flag as well: its button sets the flag, and refresh opens or closes the sheet.
 */
#include "app/ui/storagekeys/storage_hidden_creation_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/ui/dialogs/busy_indicator.h"
#include "app/ui/dialogs/content_fitting_dialog.h"
#include "app/ui/dialogs/dialog_symbols.h"
#include "app/ui/dialogs/middle_elided_label.h"
#include "app/ui/dialogs/password_field.h"
#include "app/ui/dialogs/platform_button_row.h"
#include "app/ui/newstorage/new_storage_sheet_parts.h"
#include "app/ui/storagekeys/sheet_texts.h"
#include "app/ui/storagekeys/storage_hidden_protection_sheet.h"

namespace tessarine {
namespace {

using Step = StorageHiddenCreationModel::Step;

QPushButton* wizardButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    // In a QDialog an auto-default button takes over the default role while it has the focus. With
    // this off, the role stays with the button that is given it explicitly.
    button->setAutoDefault(false);
    return button;
}

PasswordField* wizardPasswordField(const char* placeholder, QWidget* parent) {
    auto* field = new PasswordField(parent);
    field->setPlaceholderText(sheetText(placeholder));
    // Read back from the field, so the accessible name and the placeholder carry the same text.
    // The placeholder itself disappears from view once something is typed.
    field->setAccessibleName(field->placeholderText());
    return field;
}

// The warning that writes to the main volume can destroy hidden data.
QWidget* makeHiddenDataWarning(QWidget* parent) {
    // Called for the settings page and again for the password page. Each call makes a new widget,
    // since a widget can sit in one parent only.
    auto* warning = new QWidget(parent);
    auto* row = new QHBoxLayout(warning);
    row->setContentsMargins(0, 0, 0, 0);
    auto* triangle = new QLabel(warning);
    triangle->setPixmap(dialogSymbolIcon(DialogSymbol::exclamationmarkTriangle).pixmap(16, 16));
    // Aligned to the top so the triangle stays beside the first line when the text wraps over
    // several.
    row->addWidget(triangle, 0, Qt::AlignTop);
    auto* text = makeNoteLabel(sheetText("Writing to the main volume can destroy hidden data, even when the hidden "
                                         "volumes are closed. Closing the main volume does not protect hidden data "
                                         "when it is reopened for writing."),
                               warning);
    tintLabel(text, systemOrange());
    row->addWidget(text, 1);
    return warning;
}

// Steps as tall as the one shown: a stacked layout measures its tallest
// page, and the window follows the step it shows.
class StepLayout final : public QStackedLayout {
public:
    using QStackedLayout::QStackedLayout;
    // currentWidget() is null until the first page is added; the invalid QSize then tells Qt that
    // there is no preferred size.
    QSize sizeHint() const override { return currentWidget() ? currentWidget()->sizeHint() : QSize(); }
    QSize minimumSize() const override { return currentWidget() ? currentWidget()->minimumSizeHint() : QSize(); }
    bool hasHeightForWidth() const override { return currentWidget() && currentWidget()->hasHeightForWidth(); }
    // The pages hold wrapping text, so their height depends on the width. The answer is the shown
    // page's own, and -1 is Qt's value for a layout without such a dependency.
    int heightForWidth(int width) const override {
        return currentWidget() ? currentWidget()->heightForWidth(width) : -1;
    }
};

// Clicks on a label toggle the check box it stands beside.
class ClickForwarder final : public QObject {
public:
    // The label is the parent, so the filter is deleted with it and the caller need not keep a
    // pointer.
    ClickForwarder(QLabel* label, QCheckBox* box) : QObject(label), box_(box) { label->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The type is tested first because the cast to QMouseEvent holds only for a mouse event.
        // Other buttons, a disabled box and a box that is gone leave the event to the label.
        if (event->type() != QEvent::MouseButtonRelease || !box_ || !box_->isEnabled() ||
            static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
            return QObject::eventFilter(watched, event);
        // click() emits clicked, which is the signal that carries the tick to the model.
        // setChecked() would change the box and leave the model unaware.
        box_->click();
        return true;
    }

private:
    // Turns null when the box is destroyed before the label, and the filter then passes events on.
    QPointer<QCheckBox> box_;
};

// Two files give "Key Files (2)…". The count is shown for an empty list too, as (0).
QString keyFilesTitle(size_t count) { return sheetText("Key Files (%1)…").arg(count); }

}  // namespace

// The editor callback is kept as a member because it serves twice: editKeys calls it for the
// wizard's own lists, and presentProtection copies it into a new sheet.
StorageHiddenCreationView::StorageHiddenCreationView(StorageHiddenCreationModel& model, KeyFileListEditing editKeyFiles,
                                                     QWidget* parent)
    : QWidget(parent), model_(model), editKeyFiles_(std::move(editKeyFiles)) {
    setWindowTitle(sheetText("Create Hidden Volume"));
    const SavedStorageItem& item = model_.item();
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(12);
    stack->addWidget(makeTitleLabel(sheetText("Create Hidden Volume"), content));
    auto* name = new QLabel(QString::fromStdString(item.displayFileName()), content);
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    stack->addWidget(name);
    auto* path = new MiddleElidedLabel(QString::fromStdString(item.displayPath()), 2, content);
    useCaptionFont(path);
    path->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(path);

    auto* pages = new QWidget(content);
    pages_ = new StepLayout(pages);
    // showStep uses int(step) as the page index, so the pages must be added in the order of the
    // Step values. Swapping two of these lines would show the wrong page for a step.
    pages_->addWidget(buildMain());
    pages_->addWidget(buildSettings());
    pages_->addWidget(buildPassword());
    pages_->addWidget(buildSuccess());
    stack->addWidget(pages);

    error_ = makeProblemLabel(content);
    // Lets the user select the message and copy it.
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(error_);

    progressRow_ = new QWidget(content);
    auto* progressRow = new QHBoxLayout(progressRow_);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progress_ = makeBusyIndicator(sheetText("Working"), progressRow_);
    phase_ = makeNoteLabel({}, progressRow_);
    // The phase text changes while work runs. Kept unwrapped, a long one does not add lines to the
    // row and make the window jump.
    phase_->setWordWrap(false);
    progressRow->addWidget(progress_);
    progressRow->addWidget(phase_, 1);
    stack->addWidget(progressRow_);

    auto* footer = new QHBoxLayout;
    back_ = wizardButton(sheetText("Back"), content);
    close_ = wizardButton(sheetText("Cancel"), content);
    default_ = wizardButton(sheetText("Continue"), content);
    // Qt's handling of Return for a default button belongs to QDialog, and this view is a plain
    // QWidget. The shortcuts below therefore run the step.
    default_->setDefault(true);
    footer->addWidget(back_);
    footer->addStretch();
    addPlatformButtons(*footer, *close_, *default_);
    stack->addLayout(footer);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    dialog_ = new ContentFittingDialog(content, kWidth, this);
    outer->addWidget(dialog_);
    // The window takes the dialog's size as the steps grow and shrink it.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(back_, &QPushButton::clicked, this, [this] { model_.goBack(); });
    // This button reads "Done" in the success step. Refresh changes its text there, while the call
    // stays cancel().
    connect(close_, &QPushButton::clicked, this, [this] { model_.cancel(); });
    connect(default_, &QPushButton::clicked, this, &StorageHiddenCreationView::runDefault);
    // Return and Escape in this window only: in the protection sheet and the
    // key-file editor they are theirs.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        // Two shortcuts are needed because Qt reports the main key as Key_Return and the one on
        // the keypad as Key_Enter. The null arguments are the member slots, replaced by the
        // connection below.
        auto* shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            // Return ends a composition in a password field, not the step.
            const auto* field = qobject_cast<const PasswordField*>(focusWidget());
            // The key press belongs to the input method here. Without this test, accepting a
            // composed character would start the operation with a half-typed password.
            if (field && field->isComposing()) return;
            // A shortcut fires whatever state the button is in, so the button's own conditions are
            // tested here. In a success step without an Open button, Return does nothing.
            if (default_->isVisible() && default_->isEnabled()) runDefault();
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // The same gate as a click: refresh enables the button from canCancel(), and Escape must
        // not get past it.
        if (close_->isEnabled()) model_.cancel();
    });

    connect(&model_, &StorageHiddenCreationModel::changed, this, &StorageHiddenCreationView::refresh);
    // Fills the widgets at once, without waiting for a change. The first page is already current
    // and shownStep_ starts at main, so a page switch happens here only if the model stands at a
    // later step.
    refresh();
}

StorageHiddenCreationView::~StorageHiddenCreationView() {
    // The fields lose focus as the window goes: nothing reaches the model then.
    for (PasswordField* field : {mainPassword_, newPassword_, repeated_}) {
        // The callbacks capture this, and the fields are child widgets that ~QWidget deletes after
        // this body has run and the members are gone. They have to be cleared here, while the view
        // is still whole.
        field->onTextChanged = nullptr;
        field->onSubmit = nullptr;
    }
}

// Null when no sheet is up, also in the time between closing a sheet and its deferred deletion.
StorageHiddenProtectionSheet* StorageHiddenCreationView::protectionSheet() const { return protection_; }

QWidget* StorageHiddenCreationView::buildMain() {
    // Created without a parent: adding the page to the stacked layout in the constructor gives it
    // one.
    auto* page = new QWidget;
    auto* stack = pageStack(page);
    stack->addWidget(makeNoteLabel(sheetText("Enter the main volume password to calculate free space."), page));
    stack->addWidget(makeCaptionNote(
        sheetText("Free space can be calculated for MS-DOS (FAT), exFAT, HFS+ and supported APFS main volumes."),
        page));
    mainPassword_ = wizardPasswordField("Main volume password", page);
    // The view of the typed text is turned into a string of its own, so what the model receives
    // does not point into the field's buffer.
    mainPassword_->onTextChanged = [this](std::string_view typed) { model_.setMainPassword(std::string(typed)); };
    // Submitting from the field starts the same operation as Continue does on this page.
    mainPassword_->onSubmit = [this] { model_.calculateFreeSpace(); };
    stack->addWidget(mainPassword_);
    // The title stays empty here because refresh writes it together with the number of files.
    mainKeys_ = wizardButton({}, page);
    connect(mainKeys_, &QPushButton::clicked, this, [this] { editKeys(true); });
    stack->addWidget(mainKeys_, 0, Qt::AlignLeft);
    stack->addStretch();
    return page;
}

QWidget* StorageHiddenCreationView::buildSettings() {
    auto* page = new QWidget;
    auto* stack = pageStack(page);
    sizeRow_ = new QWidget(page);
    auto* sizeRow = new QHBoxLayout(sizeRow_);
    sizeRow->setContentsMargins(0, 0, 0, 0);
    auto* sizeLabel = new QLabel(sheetText("Hidden volume size"), sizeRow_);
    // Typed as it is: the model's size rule judges the text.
    size_ = new QLineEdit(sizeRow_);
    size_->setPlaceholderText(sheetText("Size"));
    size_->setAccessibleName(sizeLabel->text());
    size_->setFixedWidth(90);
    sizeLabel->setBuddy(size_);
    sizeRow->addWidget(sizeLabel);
    sizeRow->addWidget(size_);
    sizeRow->addWidget(new QLabel(sheetText("MiB"), sizeRow_));
    sizeRow->addStretch();
    stack->addWidget(sizeRow_);
    range_ = makeCaptionNote({}, page);
    stack->addWidget(range_);
    // The text is fixed, and refresh shows or hides it as the model decides. The limits in the
    // sentence are not tested in this view.
    legacyWarning_ = makeCaptionNote(sheetText("The legacy formatter does not support this size boundary. Choose "
                                               "less than 15 MiB or more than 17 MiB."),
                                     page);
    tintLabel(legacyWarning_, systemRed());
    stack->addWidget(legacyWarning_);

    auto* fileSystemRow = new QHBoxLayout;
    auto* fileSystemLabel = new QLabel(sheetText("File system"), page);
    fileSystem_ = new QComboBox(page);
    fileSystem_->setAccessibleName(fileSystemLabel->text());
    for (const TVCNativeFileSystem kind : TVCNativeFileSystems::allCases) {
        // The title is a string view, which need not end in a null character, so its length is
        // passed along with the pointer.
        const std::string_view title = TVCNativeFileSystems::title(kind);
        // The enum value travels as item data. The handler below reads it back and refresh
        // searches for it, so neither depends on the order of the list.
        fileSystem_->addItem(QString::fromUtf8(title.data(), qsizetype(title.size())), int(kind));
    }
    fileSystemLabel->setBuddy(fileSystem_);
    fileSystemRow->addWidget(fileSystemLabel);
    fileSystemRow->addWidget(fileSystem_);
    fileSystemRow->addStretch();
    stack->addLayout(fileSystemRow);
    stack->addWidget(makeCaptionNote(sheetText("Encryption is inherited from the main volume."), page));
    mountNow_ = new QCheckBox(sheetText("Mount now"), page);
    stack->addWidget(mountNow_);
    stack->addWidget(makeFormDivider(page));
    stack->addWidget(
        makeNoteLabel(sheetText("If a hidden volume already exists, protect it before creating another one."), page));
    protect_ = wizardButton(sheetText("Protect Existing Hidden Volume…"), page);
    stack->addWidget(protect_, 0, Qt::AlignLeft);
    protectedCount_ = new QLabel(page);
    useCaptionFont(protectedCount_);
    stack->addWidget(protectedCount_);
    stack->addWidget(makeHiddenDataWarning(page));
    stack->addStretch();

    // textEdited is emitted for the user's edits and not for setText(), so the text that refresh
    // writes does not come back to the model as input.
    connect(size_, &QLineEdit::textEdited, this,
            [this](const QString& typed) { model_.setSizeMiB(typed.toStdString()); });
    // activated reports a choice made by the user. The setCurrentIndex() call in refresh does not
    // emit it.
    connect(fileSystem_, &QComboBox::activated, this,
            [this](int index) { model_.setFileSystem(TVCNativeFileSystem(fileSystem_->itemData(index).toInt())); });
    // clicked is used rather than toggled for the same reason: setChecked() in refresh emits
    // toggled but not clicked.
    connect(mountNow_, &QCheckBox::clicked, this, [this](bool on) { model_.setMountNow(on); });
    connect(protect_, &QPushButton::clicked, this, [this] {
        // No sheet is made here. The flag goes to the model, and refresh hands it to
        // presentProtection, so the model stays the one place that knows whether the sheet is up.
        if (!model_.isWorking()) model_.setShowingProtection(true);
    });
    return page;
}

QWidget* StorageHiddenCreationView::buildPassword() {
    auto* page = new QWidget;
    auto* stack = pageStack(page);
    stack->addWidget(makeHiddenDataWarning(page));
    // A box without text and a wrapping label beside it that toggles it too:
    // a check box's own text never wraps.
    auto* acknowledgeRow = new QHBoxLayout;
    acknowledge_ = new QCheckBox(page);
    acknowledgeText_ =
        makeNoteLabel(sheetText("I understand that later writes to the main volume can destroy hidden data."), page);
    acknowledgeText_->setForegroundRole(QPalette::WindowText);
    new ClickForwarder(acknowledgeText_, acknowledge_);
    // The box has no text of its own, so without this a screen reader would have nothing to
    // announce for it.
    acknowledge_->setAccessibleName(acknowledgeText_->text());
    acknowledgeRow->addWidget(acknowledge_, 0, Qt::AlignTop);
    acknowledgeRow->addWidget(acknowledgeText_, 1);
    stack->addLayout(acknowledgeRow);
    stack->addWidget(makeNoteLabel(sheetText("Enter a different password for the new hidden volume."), page));
    newPassword_ = wizardPasswordField("New hidden volume password", page);
    newPassword_->onTextChanged = [this](std::string_view typed) { model_.setNewPassword(std::string(typed)); };
    newPassword_->onSubmit = [this] { model_.createHiddenVolume(); };
    stack->addWidget(newPassword_);
    repeated_ = wizardPasswordField("Repeat password", page);
    // The two entries are not compared here. The model gets both, and canCreateHiddenVolume()
    // decides whether Create is enabled.
    repeated_->onTextChanged = [this](std::string_view typed) { model_.setRepeatedPassword(std::string(typed)); };
    repeated_->onSubmit = [this] { model_.createHiddenVolume(); };
    stack->addWidget(repeated_);
    newKeys_ = wizardButton({}, page);
    stack->addWidget(newKeys_, 0, Qt::AlignLeft);
    auto* certificateRow = new QHBoxLayout;
    certificate_ = wizardButton(sheetText("Public Certificate (DER)…"), page);
    removeCertificate_ = wizardButton(sheetText("Remove"), page);
    removeCertificate_->setAccessibleName(sheetText("Remove public certificate"));
    certificateRow->addWidget(certificate_);
    certificateRow->addWidget(removeCertificate_);
    certificateRow->addStretch();
    stack->addLayout(certificateRow);
    // Empty until a certificate is chosen; refresh then fills in the file name and shows it with
    // the hint below.
    certificateName_ = makeCaptionNote({}, page);
    certificateHint_ = makeCaptionNote(sheetText("Use a different certificate for each volume in this container. "
                                                 "Reusing a certificate here may open another volume."),
                                       page);
    stack->addWidget(certificateName_);
    stack->addWidget(certificateHint_);
    stack->addStretch();

    connect(acknowledge_, &QCheckBox::clicked, this, [this](bool on) { model_.setHasAcknowledgedHiddenDataRisk(on); });
    connect(newKeys_, &QPushButton::clicked, this, [this] { editKeys(false); });
    connect(certificate_, &QPushButton::clicked, this, [this] { model_.chooseNewCertificate(); });
    connect(removeCertificate_, &QPushButton::clicked, this, [this] { model_.removeNewCertificate(); });
    return page;
}

// Nothing is kept in members because the text is fixed and refresh has nothing to update on this
// page. Its buttons, Open and Done, are those of the footer.
QWidget* StorageHiddenCreationView::buildSuccess() {
    auto* page = new QWidget;
    auto* stack = pageStack(page);
    stack->addWidget(makeSuccessHeading(sheetText("Hidden volume created"), page));
    stack->addWidget(
        makeNoteLabel(sheetText("Use its password and selected key files in Open Storage to open it."), page));
    stack->addStretch();
    return page;
}

void StorageHiddenCreationView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The refresh in the constructor ran before the window was visible, and focusStep does nothing
    // then. Qt already counts the widget as visible when this event arrives, so the first focus is
    // set here.
    focusStep();
}

// Safe to repeat, since it derives the widgets from the model's current state. The order counts:
// fields first, then the page, then the footer and the sheet, then the window's size, and focus at
// the end, when it is settled which widgets are visible and enabled.
void StorageHiddenCreationView::refresh() {
    const StorageHiddenCreationModel& model = model_;
    const bool working = model.isWorking();
    const Step step = model.step();
    // Worked out before showStep overwrites shownStep_, because the answer is needed again for the
    // focus at the end.
    const bool stepChanged = step != shownStep_;

    mainPassword_->setBoundText(model.mainPassword());
    mainPassword_->setEnabled(!working);
    mainKeys_->setText(keyFilesTitle(model.mainKeys().size()));
    mainKeys_->setAccessibleName(mainKeys_->text());
    mainKeys_->setEnabled(!working);

    const QString size = QString::fromStdString(model.sizeMiB());
    // setText() moves the cursor to the end, so equal text is left alone. If the user types 1 in
    // front of 20, the model holds 120, the field shows 120 already, and the cursor stays behind
    // the 1.
    if (size_->text() != size) size_->setText(size);
    sizeRow_->setEnabled(!working);
    // The two arg() calls fill %1 and then %2: a minimum of 10 and a maximum of 500 read
    // "Available range: 10–500 MiB".
    range_->setText(sheetText("Available range: %1–%2 MiB").arg(model.minimumMiB()).arg(model.maximumMiB()));
    legacyWarning_->setVisible(model.showsLegacyBoundaryWarning());
    // findData() gives -1 for a value that is not in the list, and setting that index leaves the
    // box without a selection.
    const int fileSystem = fileSystem_->findData(int(model.fileSystem()));
    if (fileSystem_->currentIndex() != fileSystem) fileSystem_->setCurrentIndex(fileSystem);
    fileSystem_->setEnabled(!working);
    mountNow_->setChecked(model.mountNow());
    mountNow_->setEnabled(!working);
    protect_->setEnabled(!working);
    protectedCount_->setText(sheetText("Protection entries: %1").arg(model.protectedCount()));
    // With no entries the line is hidden instead of reading zero.
    protectedCount_->setVisible(model.protectedCount() > 0);

    acknowledge_->setChecked(model.hasAcknowledgedHiddenDataRisk());
    acknowledge_->setEnabled(!working);
    acknowledgeText_->setEnabled(!working);
    newPassword_->setBoundText(model.newPassword());
    newPassword_->setEnabled(!working);
    repeated_->setBoundText(model.repeatedPassword());
    repeated_->setEnabled(!working);
    newKeys_->setText(keyFilesTitle(model.newKeys().size()));
    newKeys_->setAccessibleName(newKeys_->text());
    newKeys_->setEnabled(!working);
    // Also disabled while a certificate is being chosen, so that a second chooser cannot be
    // started from here.
    certificate_->setEnabled(!working && !model.isChoosingCertificate());
    const auto& chosen = model.newCertificate();
    removeCertificate_->setVisible(chosen.has_value());
    removeCertificate_->setEnabled(!working);
    certificateName_->setVisible(chosen.has_value());
    certificateHint_->setVisible(chosen.has_value());
    // Shows the file name without its folders: /keys/card.der reads card.der. When no certificate
    // is chosen the old name stays in the label, which has just been hidden.
    if (chosen) certificateName_->setText(QString::fromStdString(StorageURL::fileURL(chosen->url).lastPathComponent()));

    // After the fields: a field that loses focus as its page goes hands its
    // text to the model, and a wiped password must not come back that way.
    if (stepChanged) showStep(step);

    showProblem(error_, model.errorMessage());
    progressRow_->setVisible(working);
    // A running cancellation takes precedence over the phase, which may still name the work being
    // stopped.
    phase_->setText(model.isCancelling() ? sheetText("Cancelling…") : QString::fromStdString(model.phase()));

    // The main step has nothing before it, and from the success step there is no way back to the
    // entries.
    back_->setVisible(step == Step::settings || step == Step::password);
    back_->setEnabled(!working);
    close_->setText(step == Step::success ? sheetText("Done") : sheetText("Cancel"));
    // Follows canCancel() and not the working flag, since Cancel is also the way to stop a running
    // operation.
    close_->setEnabled(model.canCancel());
    switch (step) {
        case Step::main:
            default_->setText(sheetText("Continue"));
            default_->setEnabled(model.canCalculateFreeSpace());
            break;
        case Step::settings:
            default_->setText(sheetText("Continue"));
            default_->setEnabled(model.canContinueToPassword());
            break;
        case Step::password:
            default_->setText(sheetText("Create"));
            default_->setEnabled(model.canCreateHiddenVolume());
            break;
        case Step::success:
            default_->setText(sheetText("Open"));
            // In this step visibility is the gate, set just below, so the button needs no further
            // condition.
            default_->setEnabled(true);
            break;
    }
    // In the success step Open appears once the work is over and the model has a created
    // credential. Otherwise the closing button is the one left in the footer.
    default_->setVisible(step != Step::success || (!working && model.createdCredential()));

    presentProtection(model.showingProtection());
    // Comes after the texts and visibilities above, so that the measured size is that of the new
    // state.
    dialog_->fitToContent();
    // Focus goes to the new step's first input, and back to it once an
    // operation ends.
    if (stepChanged || (wasWorking_ && !working)) focusStep();
    // Stored last, because the test above compares this pass with the one before it to notice the
    // end of an operation.
    wasWorking_ = working;
}

void StorageHiddenCreationView::showStep(Step step) {
    pages_->setCurrentIndex(int(step));
    // The size hints of StepLayout depend on the current page, so sizes cached by the layouts
    // around it no longer hold after a switch.
    pages_->invalidate();
    shownStep_ = step;
}

void StorageHiddenCreationView::focusStep() {
    // Fields are disabled during work and a disabled widget cannot take the focus; refresh calls
    // again when the work ends. For a window not yet visible, showEvent does it.
    if (model_.isWorking() || !isVisible()) return;
    switch (shownStep_) {
        case Step::main:
            mainPassword_->setWantsFocus(true);
            break;
        case Step::settings:
            size_->setFocus(Qt::OtherFocusReason);
            break;
        case Step::password:
            newPassword_->setWantsFocus(true);
            break;
        // Focus goes to Open when it is offered and otherwise to Done. This relies on refresh
        // having set the visibility of default_ first.
        case Step::success:
            (default_->isVisible() ? default_ : close_)->setFocus(Qt::OtherFocusReason);
            break;
    }
}

// Shared by the button and the Return shortcuts. It has no checks of its own: both callers depend
// on the button's enabled state. The step is read from the model, so the operation fits its
// present state.
void StorageHiddenCreationView::runDefault() {
    switch (model_.step()) {
        case Step::main:
            model_.calculateFreeSpace();
            break;
        case Step::settings:
            model_.continueToPassword();
            break;
        case Step::password:
            model_.createHiddenVolume();
            break;
        case Step::success:
            model_.openCreatedHiddenVolume();
            break;
    }
}

void StorageHiddenCreationView::editKeys(bool mainList) {
    if (!editKeyFiles_ || model_.isWorking()) return;
    // The editor may report back after the wizard has closed. The callback therefore holds a
    // guarded pointer to the model and nothing of the view, and drops the result if the model is
    // gone.
    QPointer<StorageHiddenCreationModel> held(&model_);
    const std::vector<StorageKeyFileSelection>& selected = mainList ? model_.mainKeys() : model_.newKeys();
    editKeyFiles_(this, selected, [held, mainList](std::vector<StorageKeyFileSelection> edited) {
        if (held.isNull()) return;
        if (mainList) {
            held->setMainKeys(std::move(edited));
        } else {
            held->setNewKeys(std::move(edited));
        }
    });
}

// Runs on each refresh with the flag's current value, so repeated calls must change nothing: a
// sheet that is up is kept, and closing without a sheet does nothing.
void StorageHiddenCreationView::presentProtection(bool shown) {
    if (!shown) {
        if (protection_) {
            protection_->hide();
            // Deletion is deferred because this can run inside the sheet's own handler: its Cancel
            // calls the model, whose change leads here. Deleting at once would destroy an object
            // whose code is still on the stack.
            protection_->deleteLater();
            // The guarded pointer would turn null by itself only when the deferred deletion runs.
            // Until then a request to reopen would find the old, hidden sheet and return early.
            protection_ = nullptr;
        }
        return;
    }
    if (protection_) return;
    // The view is the parent, so the sheet is modal to the wizard's window and is destroyed with
    // it.
    protection_ = new StorageHiddenProtectionSheet(model_, editKeyFiles_, this);
    protection_->show();
}

}  // namespace tessarine
