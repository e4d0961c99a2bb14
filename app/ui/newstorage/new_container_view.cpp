/*
 * Builds the sheet and keeps it in step with a NewContainerModel. Input runs in a circle: a
 * widget's signal calls a setter, the model emits changed(), and refresh() writes the state back
 * into the widgets. Those writes must not count as user input, or the circle would not end.
 * buildForm() has to run before the tab order and the first refresh(), as both use its widgets.
 * The first show starts loading the engine's settings, and hiding the view from within the program
 * cancels a running creation.
 */
#include "app/ui/newstorage/new_container_view.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/ui/dialogs/content_fitting_dialog.h"
#include "app/ui/dialogs/dialog_symbols.h"
#include "app/ui/dialogs/key_files_editor.h"
#include "app/ui/dialogs/middle_elided_label.h"
#include "app/ui/dialogs/password_field.h"
#include "app/ui/dialogs/platform_button_row.h"
#include "app/ui/newstorage/advanced_protection_section.h"
#include "app/ui/newstorage/new_container_model.h"
#include "app/ui/newstorage/new_storage_sheet_parts.h"
#include "app/ui/newstorage/password_strength.h"
#include "app/ui/newstorage/storage_size_field.h"
#include "app/ui/newstorage/whole_percent_text.h"

namespace tessarine {
namespace {

// The sheet's content width; rows take their height from the next constant as a minimum and can
// grow beyond it.
constexpr int kWidth = 520;
constexpr int kRowHeight = 38;
// Serves as the step, the lower limit and the number in the "at least" label, so changing it
// changes all three.
constexpr int64_t kSmallestStep = 10;
constexpr int64_t kLargestStep = 1000000;

// The form's background: the control colour in a rounded rectangle.
class RoundedPanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The half pixel inset puts the one pixel outline on pixel centres: for a width of 100 the
    // path runs from 0.5 to 99.5 and the line covers 0 to 1 and 99 to 100, sharp and not cut off.
    // The fill comes first so that the outline stays on top.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        painter.fillPath(path, palette().color(QPalette::Base));
        painter.setPen(palette().color(QPalette::Midlight));
        painter.drawPath(path);
    }
};

// The size's stepper: arrows only, steps of 10 kept within 10 and 1,000,000.
class SizeStepper final : public QAbstractSpinBox {
public:
    // The base class insists on a line edit; it is made read-only and unfocusable, as the number
    // is typed in the size field beside it. The stepper keeps no value of its own, so the model
    // must outlive its use.
    explicit SizeStepper(NewContainerModel& model, QWidget* parent) : QAbstractSpinBox(parent), model_(model) {
        setFrame(false);
        setButtonSymbols(QAbstractSpinBox::UpDownArrows);
        lineEdit()->setReadOnly(true);
        lineEdit()->setFocusPolicy(Qt::NoFocus);
        setFocusPolicy(Qt::StrongFocus);
    }
    // A step adds to the current size without rounding to a multiple of 10, then the limits apply:
    // 64 goes up to 74, 15 goes down to 10 and not 5, 999,995 goes up to 1,000,000. Page Up and
    // Page Down pass ten steps, so 64 becomes 164 or 10.
    void stepBy(int steps) override {
        const int64_t next = std::clamp<int64_t>(model_.sizeMB() + kSmallestStep * steps, kSmallestStep, kLargestStep);
        model_.setSizeMB(next);
    }
    // Just wide enough for the arrows, which leaves no room for the line edit. The 100 by 26
    // rectangle is only something for the style to lay out; an up arrow 20 wide gives a hint of 22
    // by 26. The rectangle is set after initStyleOption(), which fills in the widget's own.
    QSize sizeHint() const override {
        QStyleOptionSpinBox option;
        initStyleOption(&option);
        option.rect = QRect(0, 0, 100, 26);
        const QRect up = style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, this);
        return {up.width() + 2, 26};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Read from the model each time it is asked, so a size typed elsewhere counts too. At 10 only
    // up is left, at 1,000,000 only down; a size below 10 can still be stepped up.
    StepEnabled stepEnabled() const override {
        StepEnabled enabled = StepNone;
        if (model_.sizeMB() < kLargestStep) enabled |= StepUpEnabled;
        if (model_.sizeMB() > kSmallestStep) enabled |= StepDownEnabled;
        return enabled;
    }

private:
    NewContainerModel& model_;
};

// Hands back the row and, through `layout`, its box layout. Callers reuse one pointer for many
// rows, so a row must be filled before the next call replaces the pointer.
QWidget* makeRow(QWidget* parent, QHBoxLayout** layout) {
    auto* row = new QWidget(parent);
    row->setMinimumHeight(kRowHeight);
    *layout = new QHBoxLayout(row);
    (*layout)->setContentsMargins(10, 0, 10, 0);
    return row;
}

QLabel* makeSecondaryLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    tintLabel(label, std::nullopt);
    return label;
}

// A divider, then the warning symbol and the text in `colour`.
QWidget* makeWarning(const QString& text, const QColor& colour, bool centred, QWidget* parent) {
    // The divider lives inside the block, so hiding the block leaves no stray line in the form.
    auto* block = new QWidget(parent);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeFormDivider(block));
    QHBoxLayout* row = nullptr;
    QWidget* line = makeRow(block, &row);
    // Replaces the minimum that makeRow() set. A centred warning is a single line in a row of
    // normal height; the other kind wraps and takes its height from the text and 6 pixels above
    // and below.
    line->setMinimumHeight(centred ? kRowHeight : 0);
    row->setContentsMargins(10, centred ? 0 : 6, 10, centred ? 0 : 6);
    auto* symbol = new QLabel(line);
    symbol->setPixmap(dialogSymbolIcon(DialogSymbol::exclamationmarkTriangle).pixmap(12, 12));
    auto* message = new QLabel(text, line);
    message->setWordWrap(!centred);
    useCaptionFont(message);
    tintLabel(message, colour);
    message->setAccessibleName(text);
    if (centred) row->addStretch();
    row->addWidget(symbol, 0, Qt::AlignTop);
    // The stretch of 1 gives a wrapping text the full remaining width; a centred one keeps its own
    // width between two equal stretches.
    row->addWidget(message, centred ? 0 : 1);
    if (centred) row->addStretch();
    column->addWidget(line);
    return block;
}

QColor strengthColour(PasswordStrength level) {
    switch (level) {
        case PasswordStrength::weak:
            return systemRed();
        case PasswordStrength::fair:
            return systemOrange();
        case PasswordStrength::good:
            return systemBlue();
        case PasswordStrength::strong:
            return systemGreen();
    }
    // Reached only by a value outside the four levels. Without a default label, a compiler can
    // warn when a level is added and not handled above.
    return systemRed();
}

// setText() moves the cursor to the end, so an equal text is left alone. Typing x in the middle of
// "abcd" sends "abxcd" to the model and back here, where it matches and the cursor stays after the
// x.
void setPlainText(QLineEdit* field, const std::string& text) {
    const QString wanted = QString::fromStdString(text);
    if (field->text() != wanted) field->setText(wanted);
}

// The toggled signal also fires for changes made by code. Blocking it for the length of this call
// keeps a refresh from calling the model's setter again.
void setChecked(QAbstractButton* button, bool checked) {
    const QSignalBlocker quiet(button);
    button->setChecked(checked);
}

}  // namespace

NewContainerView::NewContainerView(NewContainerModel* model, std::shared_ptr<FilePanelPresenter> panels,
                                   QWidget* parent)
    : QWidget(parent), model_(model), panels_(std::move(panels)) {
    // The view takes ownership: the model is destroyed with it, so the caller must not delete it
    // or keep using it after that.
    model_->setParent(this);
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 12, 0, 12);
    stack->setSpacing(12);
    auto* inset = new QHBoxLayout;
    inset->setContentsMargins(20, 0, 20, 0);
    // The panel is created without a parent; it gets one when the inset layout joins the content's
    // layout on the next line.
    inset->addWidget(buildForm());
    stack->addLayout(inset);

    hiddenVolumeNote_ = new QLabel(newStorageText("If you plan to create a hidden volume, put all intended files in "
                                                  "the main volume first. Later writes to the main volume can "
                                                  "overwrite hidden data."),
                                   content);
    hiddenVolumeNote_->setWordWrap(true);
    tintLabel(hiddenVolumeNote_, std::nullopt);
    hiddenVolumeNote_->setContentsMargins(20, 0, 20, 0);
    stack->addWidget(hiddenVolumeNote_);
    error_ = new QLabel(content);
    error_->setWordWrap(true);
    tintLabel(error_, systemRed());
    error_->setContentsMargins(20, 0, 20, 0);
    stack->addWidget(error_);
    anotherName_ = new QPushButton(newStorageText("Choose Another Name…"), content);
    anotherName_->setAccessibleName(anotherName_->text());
    auto* anotherRow = new QHBoxLayout;
    anotherRow->setContentsMargins(20, 0, 20, 0);
    anotherRow->addWidget(anotherName_);
    anotherRow->addStretch();
    stack->addLayout(anotherRow);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 0, 20, 0);
    progress_ = new QProgressBar(content);
    // A thousand steps, so the bar moves in tenths of a percent; refresh() scales the fraction to
    // match.
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(150);
    progress_->setAccessibleName(newStorageText("Creation progress"));
    status_ = makeSecondaryLabel({}, content);
    cancel_ = new QPushButton(newStorageText("Cancel"), content);
    cancel_->setAccessibleName(cancel_->text());
    create_ = new QPushButton(newStorageText("Create"), content);
    create_->setAccessibleName(create_->text());
    create_->setDefault(true);
    bar->addWidget(progress_);
    bar->addWidget(status_);
    bar->addStretch();
    addPlatformButtons(*bar, *cancel_, *create_);

    connect(anotherName_, &QPushButton::clicked, this, [this] { model_->chooseDestination(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancel(); });
    connect(create_, &QPushButton::clicked, this, [this] { model_->create(); });
    // Return is the main key and Enter the one on the keypad. A shortcut does not go through the
    // button and so ignores whether it is enabled, which is why canCreate() is asked here.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto* shortcut = new QShortcut(key, this, nullptr, nullptr, Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (model_->canCreate()) model_->create();
        });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // Follows the button's state, so Escape does nothing once cancelling has begun or while
        // the creation cannot be cancelled.
        if (cancel_->isEnabled()) model_->cancel();
    });

    // Keyboard order: the form's order, then the bar.
    QList<QWidget*> order{chooseLocation_, size_,         stepper_,     fileSystem_,    securePassword_, plainPassword_,
                          generate_,       secureVerify_, plainVerify_, showPasswords_, disclosure_};
    order << advanced_->focusOrder() << addToSaved_ << anotherName_ << cancel_ << create_;
    // Links neighbours in pairs: A, B, C gives A to B, then B to C. Both the secure and the plain
    // fields are in the list, since Qt passes over hidden widgets when the user tabs.
    for (qsizetype i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    dialog_ = new ContentFittingDialog(content, kWidth);
    outer->addWidget(dialog_);
    // Below the scrolled form, so that Cancel and Create never scroll away.
    bar->setContentsMargins(20, 8, 20, 12);
    // The bar's widgets were created as children of the content; adding the bar to this view's
    // layout moves them over to the view, out of the scrolled part.
    outer->addLayout(bar);
    // Ties the view's size to its size hint, so the sheet grows and shrinks as warnings and
    // sections appear and vanish.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    // Connected last, because refresh() touches nearly every widget made above. The direct call
    // that follows shows the initial state, for which no changed() needs to have been emitted.
    connect(model_, &NewContainerModel::changed, this, &NewContainerView::refresh);
    refresh();
}

NewContainerView::~NewContainerView() {
    // The secure fields hand over their text as the window goes; the model
    // must not hear of it while this view is taken apart.
    securePassword_->onTextChanged = nullptr;
    secureVerify_->onTextChanged = nullptr;
}

// Creates the form's widgets from top to bottom and connects them at the end. It needs model_ to
// be set, as the stepper and the advanced section take a reference to the model. The pointer `row`
// belongs to the row made last.
QWidget* NewContainerView::buildForm() {
    panel_ = new RoundedPanel;
    auto* form = new QVBoxLayout(panel_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(0);
    QHBoxLayout* row = nullptr;

    QWidget* locationRow = makeRow(panel_, &row);
    row->addWidget(new QLabel(newStorageText("Location"), locationRow));
    location_ = new MiddleElidedLabel({}, 1, locationRow);
    row->addWidget(location_, 1, Qt::AlignVCenter);
    chooseLocation_ = new QPushButton(newStorageText("Choose…"), locationRow);
    chooseLocation_->setAccessibleName(newStorageText("Choose location"));
    row->addWidget(chooseLocation_);
    form->addWidget(locationRow);
    form->addWidget(makeFormDivider(panel_));

    QWidget* sizeRow = makeRow(panel_, &row);
    row->addWidget(new QLabel(newStorageText("Size"), sizeRow));
    row->addStretch();
    size_ = new NewStorageSizeField(sizeRow);
    size_->setAccessibleName(newStorageText("Size"));
    row->addWidget(size_);
    stepper_ = new SizeStepper(*model_, sizeRow);
    stepper_->setAccessibleName(newStorageText("Size stepper"));
    row->addWidget(stepper_);
    // The %1 is filled with the lower limit, so the label reads "MB (at least 10)".
    row->addWidget(makeSecondaryLabel(newStorageText("MB (at least %1)").arg(kSmallestStep), sizeRow));
    form->addWidget(sizeRow);
    QWidget* sizeDivider = makeFormDivider(panel_);
    form->addWidget(sizeDivider);
    QWidget* fileSystemRow = makeRow(panel_, &row);
    row->addWidget(new QLabel(newStorageText("File system"), fileSystemRow));
    row->addStretch();
    fileSystem_ = new QComboBox(fileSystemRow);
    fileSystem_->setAccessibleName(newStorageText("File system"));
    for (TVCNativeFileSystem kind : TVCNativeFileSystems::allCases) {
        const std::string_view title = TVCNativeFileSystems::title(kind);
        // A string_view need not end in a zero byte, hence the explicit length. The enum value
        // goes along as item data, which refresh() searches for and the activated handler reads
        // back, so the order of the entries does not matter.
        fileSystem_->addItem(QString::fromUtf8(title.data(), qsizetype(title.size())), int(kind));
    }
    row->addWidget(fileSystem_);
    form->addWidget(fileSystemRow);
    sizeMessage_ = makeRedMessage(panel_);
    sizeMessage_->setContentsMargins(16, 0, 16, 6);
    form->addWidget(sizeMessage_);
    QWidget* fileSystemDivider = makeFormDivider(panel_);
    form->addWidget(fileSystemDivider);
    // These parts vanish together for an archive. The size message is left out because it depends
    // on its text as well; refresh() hides it through an absent message.
    containerOnly_ << sizeRow << sizeDivider << fileSystemRow << fileSystemDivider;

    // One grid for both password rows, so the labels share a column and the fields start at the
    // same place. Row 1 holds the divider across both columns.
    auto* grid = new QGridLayout;
    grid->setContentsMargins(10, 0, 10, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(0);
    auto* passwordLabel = new QLabel(newStorageText("Password"), panel_);
    auto* verifyLabel = new QLabel(newStorageText("Verify"), panel_);
    securePassword_ = new PasswordField(panel_);
    plainPassword_ = new QLineEdit(panel_);
    secureVerify_ = new PasswordField(panel_);
    plainVerify_ = new QLineEdit(panel_);
    // A braced list in a range loop needs a single element type, so the first pointer is cast to
    // the base class.
    for (QLineEdit* field : {static_cast<QLineEdit*>(securePassword_), plainPassword_}) {
        field->setPlaceholderText(newStorageText("Password"));
        field->setAccessibleName(newStorageText("Password"));
    }
    for (QLineEdit* field : {static_cast<QLineEdit*>(secureVerify_), plainVerify_}) {
        field->setPlaceholderText(newStorageText("Verify password"));
        field->setAccessibleName(newStorageText("Verify password"));
    }
    generate_ = new QPushButton(newStorageText("Generate"), panel_);
    generate_->setAccessibleName(newStorageText("Generate password"));
    auto* passwordCell = new QHBoxLayout;
    passwordCell->setSpacing(8);
    // The secure and the plain field share the cell; showPasswordFields() keeps one of them
    // hidden.
    passwordCell->addWidget(securePassword_, 1);
    passwordCell->addWidget(plainPassword_, 1);
    passwordCell->addWidget(generate_);
    auto* verifyCell = new QHBoxLayout;
    verifyCell->setSpacing(8);
    verifyCell->addWidget(secureVerify_, 1);
    verifyCell->addWidget(plainVerify_, 1);
    // Room for a Generate that is not there, so both fields are as wide; being
    // no widget it takes no focus and is no part of the accessibility tree.
    verifyCell->addSpacerItem(new QSpacerItem(generate_->sizeHint().width() + passwordCell->spacing(), 0,
                                              QSizePolicy::Fixed, QSizePolicy::Minimum));
    grid->addWidget(passwordLabel, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addLayout(passwordCell, 0, 1);
    grid->addWidget(makeFormDivider(panel_), 1, 0, 1, 2);
    grid->addWidget(verifyLabel, 2, 0, Qt::AlignLeft | Qt::AlignVCenter);
    grid->addLayout(verifyCell, 2, 1);
    grid->setRowMinimumHeight(0, kRowHeight);
    grid->setRowMinimumHeight(2, kRowHeight);
    grid->setColumnStretch(1, 1);
    form->addLayout(grid);
    form->addWidget(makeFormDivider(panel_));

    QWidget* showRow = makeRow(panel_, &row);
    row->setSpacing(12);
    showPasswords_ = new QCheckBox(newStorageText("Show passwords"), showRow);
    showPasswords_->setAccessibleName(showPasswords_->text());
    row->addWidget(showPasswords_);
    row->addStretch();
    // Caption, bar and word sit in one widget so that refresh() can hide the three together when
    // the password is empty.
    strength_ = new QWidget(showRow);
    auto* strengthRow = new QHBoxLayout(strength_);
    strengthRow->setContentsMargins(0, 0, 0, 0);
    strengthRow->setSpacing(12);
    strengthRow->addWidget(makeSecondaryLabel(newStorageText("Strength"), strength_));
    strengthBar_ = new QProgressBar(strength_);
    strengthBar_->setRange(0, 1000);
    strengthBar_->setTextVisible(false);
    strengthBar_->setFixedSize(100, 8);
    strengthBar_->setAccessibleName(newStorageText("Strength"));
    strengthRow->addWidget(strengthBar_);
    strengthLabel_ = new QLabel(strength_);
    // A fixed width keeps the bar from shifting when the word beside it changes length.
    strengthLabel_->setFixedWidth(50);
    strengthRow->addWidget(strengthLabel_);
    row->addWidget(strength_);
    form->addWidget(showRow);

    tooShort_ = makeWarning(newStorageText("Password must contain at least 8 characters."), systemRed(), false, panel_);
    easyToGuess_ =
        makeWarning(newStorageText("This password is easy to guess. Use a longer, less predictable password."),
                    systemOrange(), false, panel_);
    tooLong_ = makeWarning(QString::fromStdString(passwordTooLongMessage()), systemRed(), true, panel_);
    form->addWidget(tooShort_);
    form->addWidget(easyToGuess_);
    form->addWidget(tooLong_);

    auto* advancedBlock = new QWidget(panel_);
    auto* advancedColumn = new QVBoxLayout(advancedBlock);
    advancedColumn->setContentsMargins(0, 0, 0, 0);
    advancedColumn->setSpacing(0);
    advancedColumn->addWidget(makeFormDivider(advancedBlock));
    auto* disclosed = new QVBoxLayout;
    disclosed->setContentsMargins(10, 8, 10, 8);
    disclosed->setSpacing(0);
    disclosure_ = new QToolButton(advancedBlock);
    disclosure_->setText(newStorageText("Advanced protection"));
    disclosure_->setAccessibleName(disclosure_->text());
    disclosure_->setCheckable(true);
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setAutoRaise(true);
    // Adds focus by mouse click; a tool button takes it only by Tab by default.
    disclosure_->setFocusPolicy(Qt::StrongFocus);
    disclosed->addWidget(disclosure_, 0, Qt::AlignLeft);
    // Keeps a reference to the model and is refreshed by this view's refresh(), not built anew
    // when the section is opened.
    advanced_ = new AdvancedProtectionSection(*model_, advancedBlock);
    advanced_->setContentsMargins(14, 0, 0, 0);
    disclosed->addWidget(advanced_);
    advancedColumn->addLayout(disclosed);
    form->addWidget(advancedBlock);
    containerOnly_ << advancedBlock;
    form->addWidget(makeFormDivider(panel_));

    QWidget* savedRow = makeRow(panel_, &row);
    row->addWidget(new QLabel(newStorageText("Add to Saved Storages"), savedRow));
    row->addStretch();
    addToSaved_ = new QCheckBox(savedRow);
    addToSaved_->setAccessibleName(newStorageText("Add to Saved Storages"));
    row->addWidget(addToSaved_);
    form->addWidget(savedRow);

    connect(chooseLocation_, &QPushButton::clicked, this, [this] { model_->chooseDestination(); });
    size_->onValueChanged = [this](int64_t value) { model_->setSizeMB(value); };
    // activated fires for a choice by the user and not for setCurrentIndex(), so refresh() can set
    // the entry without a signal blocker.
    connect(fileSystem_, &QComboBox::activated, this,
            [this](int index) { model_->setFileSystem(TVCNativeFileSystem(fileSystem_->itemData(index).toInt())); });
    // Both kinds of field feed the same setters, so the model holds one password and one verify
    // text, whichever field is showing. The text arrives as a view and is copied into a string of
    // its own.
    securePassword_->onTextChanged = [this](std::string_view text) { model_->setPassword(std::string(text)); };
    secureVerify_->onTextChanged = [this](std::string_view text) { model_->setVerify(std::string(text)); };
    // textEdited, unlike textChanged, stays silent for setText(), so the text written by refresh()
    // does not come back as input.
    connect(plainPassword_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setPassword(text.toStdString()); });
    connect(plainVerify_, &QLineEdit::textEdited, this,
            [this](const QString& text) { model_->setVerify(text.toStdString()); });
    connect(generate_, &QPushButton::clicked, this, [this] { model_->generatePassword(); });
    // toggled also fires for changes by code; refresh() therefore goes through the local
    // setChecked(), which blocks it.
    connect(showPasswords_, &QCheckBox::toggled, this, [this](bool on) { model_->setShowPasswords(on); });
    connect(disclosure_, &QToolButton::toggled, this, [this](bool on) { model_->setShowAdvancedProtection(on); });
    connect(addToSaved_, &QCheckBox::toggled, this, [this](bool on) { model_->setAddToSavedStorages(on); });
    return panel_;
}

// Shows the secure or the plain field in each password row according to showPasswords(). refresh()
// calls it before it writes any text, so a text handed over by the field going away is already in
// the model when the fields are filled.
void NewContainerView::showPasswordFields() {
    const bool plain = model_->showPasswords();
    const std::pair<QLineEdit*, QLineEdit*> rows[] = {
        {plain ? plainPassword_ : securePassword_, plain ? securePassword_ : plainPassword_},
        {plain ? plainVerify_ : secureVerify_, plain ? secureVerify_ : plainVerify_}};
    for (const auto& [shown, hidden] : rows) {
        // Nothing to do when the pair is already right. isVisibleTo() answers correctly before the
        // window is shown, when isVisible() would be false for both; on the first call neither
        // field is hidden yet, so the pair is sorted out below.
        if (shown->isVisibleTo(this) && !hidden->isVisibleTo(this)) continue;
        // The shown field takes the focus before the other goes, so the one
        // going away hands the model its text before it drops it.
        shown->show();
        if (hidden->hasFocus()) shown->setFocus(Qt::OtherFocusReason);
        hidden->hide();
    }
}

// Writes the model's whole state into the widgets, whatever has changed. It runs on every
// changed(), thus at each typed character, so repeated calls with the same state must have no
// further effect.
void NewContainerView::refresh() {
    const NewContainerModel& model = *model_;
    const bool container = model.storageType() == StorageCreationType::container;
    const bool working = model.isWorking();
    // Locks the inputs while a creation runs. The Cancel button is not in the panel and so stays
    // usable.
    panel_->setEnabled(!working);

    const QString where =
        model.destination() ? QString::fromStdString(model.destination()->path()) : newStorageText("Not chosen");
    if (location_->text() != where) location_->setText(where);
    // Starts from the view's palette each time, so the dimmed colour of "Not chosen" goes away
    // once there is a destination.
    QPalette locationColours = palette();
    locationColours.setColor(QPalette::WindowText, model.destination() ? palette().color(QPalette::WindowText)
                                                                       : palette().color(QPalette::PlaceholderText));
    location_->setPalette(locationColours);

    for (QWidget* part : containerOnly_) part->setVisible(container);
    size_->setBoundValue(model.sizeMB());
    // The size may have reached a limit, and the stepper learns that only by asking the model when
    // it is painted.
    stepper_->update();
    // findData() gives -1 for a value that is not in the list, which leaves the box without a
    // selection.
    fileSystem_->setCurrentIndex(fileSystem_->findData(int(model.fileSystem())));
    showMessage(sizeMessage_, container ? model.sizeValidationMessage() : std::nullopt);

    showPasswordFields();
    securePassword_->setBoundText(model.password());
    secureVerify_->setBoundText(model.verify());
    setPlainText(plainPassword_, model.password());
    setPlainText(plainVerify_, model.verify());
    setChecked(showPasswords_, model.showPasswords());

    const bool typed = !model.password().empty();
    strength_->setVisible(typed);
    const PasswordStrengthRating rating = ratePasswordStrength(model.password());
    if (typed) {
        const QColor colour = strengthColour(rating.level);
        // A score of 0.5 fills 500 of the 1000 steps; anything above 1 stops at 1000 and anything
        // below 0 at 0.
        strengthBar_->setValue(int(std::clamp(rating.score, 0.0, 1.0) * 1000));
        QPalette tint = strengthBar_->palette();
        tint.setColor(QPalette::Highlight, colour);
        strengthBar_->setPalette(tint);
        strengthLabel_->setText(QString::fromStdString(passwordStrengthLabel(rating.level)));
        strengthLabel_->setAccessibleName(strengthLabel_->text());
        tintLabel(strengthLabel_, colour);
    }
    tooShort_->setVisible(model.passwordTooShort());
    // Gives way to the length warning, so the two never show at once: a password that is too short
    // gets that message alone, a long enough but weak one gets this.
    easyToGuess_->setVisible(!model.passwordTooShort() && typed && rating.level == PasswordStrength::weak);
    tooLong_->setVisible(container && model.passwordTooLongForContainer());

    setChecked(disclosure_, model.showAdvancedProtection());
    disclosure_->setArrowType(model.showAdvancedProtection() ? Qt::DownArrow : Qt::RightArrow);
    advanced_->setVisible(model.showAdvancedProtection());
    // Called even while the section is hidden, so it is up to date when opened.
    advanced_->refresh();
    setChecked(addToSaved_, model.addToSavedStorages());

    hiddenVolumeNote_->setVisible(container);
    error_->setText(model.errorMessage() ? QString::fromStdString(*model.errorMessage()) : QString());
    error_->setAccessibleName(error_->text());
    error_->setVisible(model.errorMessage().has_value());
    // Needs the error text as well, so the button never appears without its reason above it.
    anotherName_->setVisible(model.errorMessage().has_value() && model.needsAnotherName());

    progress_->setVisible(working);
    status_->setVisible(working);
    if (working) {
        progress_->setValue(int(std::clamp(model.progress(), 0.0, 1.0) * 1000));
        // The percentage gives way to the cancelling text once a stop was asked for.
        status_->setText(model.isCancelling()
                             ? newStorageText("Cancelling…")
                             : newStorageText("Creating… ") + QString::fromStdString(wholePercentText(
                                                                  model.progress(), QLocale().name().toStdString())));
    }
    // Idle, Cancel is enabled and closes the sheet. During a creation it is enabled only while the
    // creation can be cancelled and no cancel was asked for yet, so a second click cannot ask
    // again.
    cancel_->setEnabled(!(working && (!model.canCancelCreation() || model.isCancelling())));
    create_->setEnabled(model.canCreate());

    // The test of editor_ matters because changed() may come while the editor is open; without it
    // each one would open another.
    if (model.isChoosingKeyFiles() && !editor_) presentKeyFilesEditor();
    // The salt follows the hash once the engine's settings are known.
    if (isVisible() && model.creationMetadata() && saltHash_ != int64_t(model.hashID())) {
        // Noted before the call, because regenerateSalt() can emit changed() and lead back here;
        // with the old value still in place that would ask for yet another salt. For one hash the
        // request is made once, until the hash changes again.
        saltHash_ = model.hashID();
        model_->regenerateSalt();
    }
}

void NewContainerView::presentKeyFilesEditor() {
    auto* editor = new KeyFilesEditor(
        model_->keyFiles(),
        [this](std::vector<StorageKeyFileSelection> chosen) { model_->setKeyFiles(std::move(chosen)); }, panels_,
        window());
    // The dialog deletes itself on closing, so editor_ must be cleared when it finishes.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor_ = editor;
    connect(editor, &QDialog::finished, this, [this] {
        // Both resets are needed: with the flag left true the next refresh() would open the editor
        // again, and with editor_ left set it would never open a second time. finished comes for
        // accepting and for dismissing alike.
        editor_ = nullptr;
        model_->setIsChoosingKeyFiles(false);
    });
    // Returns at once and leaves the event loop running, so refresh(), which called this, can
    // complete while the editor is up.
    editor->open();
}

void NewContainerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events come again, for instance when a minimised window is restored, so the flag keeps
    // the loading to the first one.
    if (metadataStarted_) return;
    metadataStarted_ = true;
    // Loading fills in the salt for the hash it finds.
    saltHash_ = model_->hashID();
    model_->loadCreationMetadata();
}

void NewContainerView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A spontaneous event comes from the window system, as when the window is minimised, and the
    // creation goes on. When the program itself hides or closes the sheet, nobody could follow the
    // creation any more, so it is asked to stop.
    if (!event->spontaneous() && model_->isWorking()) model_->cancel();
}

}  // namespace tessarine
