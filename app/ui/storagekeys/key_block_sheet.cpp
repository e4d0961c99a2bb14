/*
 * Builds a form page and a success page into one dialog and then keeps the shared controls in step
 * with the model. The success page starts hidden; showState swaps the pages once after success and
 * has no way back to the form. Updating the state does not resize anything, so fit has to follow
 * when the content's height may have changed.
 */
#include "app/ui/storagekeys/key_block_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/ui/dialogs/busy_indicator.h"
#include "app/ui/dialogs/content_fitting_dialog.h"
#include "app/ui/dialogs/platform_button_row.h"
#include "app/ui/library/saved_storage_item.h"
#include "app/ui/storagekeys/sheet_texts.h"

namespace tessarine {
KeyBlockSheet::KeyBlockSheet(QWidget& view, const SavedStorageItem& item, const Texts& texts,
                             const AddPart& aboveCredentials, const AddPart& successBody)
    : view_(&view) {
    auto* content = new QWidget;
    auto* stack = new QVBoxLayout(content);
    // The 20 at the left and right take 40 of the sheet's 470, which leaves the 430 of kPathWidth
    // for the path; these values have to change together.
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(12);
    stack->addWidget(makeTitleLabel(sheetText(texts.title), content));
    auto* name = new QLabel(QString::fromStdString(item.displayFileName()), content);
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    stack->addWidget(name);
    auto* path = makeNoteLabel({}, content);
    showElidedPath(path, QString::fromStdString(item.displayPath()), kPathWidth);
    stack->addWidget(path);

    // The form and the success screen take turns; a hidden one takes no room.
    form_ = new QWidget(content);
    QVBoxLayout* formStack = pageStack(form_);
    formStack->addWidget(makeNoteLabel(sheetText(texts.note), form_));
    // Qt's default tab order follows the creation of the widgets, so the hook runs before the
    // password field is made. The hook may be empty, and calling an empty std::function would
    // throw.
    if (aboveCredentials) aboveCredentials(*formStack, *form_);
    password = new QLineEdit(form_);
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(sheetText(texts.password));
    password->setAccessibleName(sheetText(texts.password));
    formStack->addWidget(password);
    keyFiles = new QPushButton(form_);
    formStack->addWidget(keyFiles, 0, Qt::AlignLeft);
    error_ = makeProblemLabel(form_);
    formStack->addWidget(error_);
    auto* buttons = new QHBoxLayout;
    progress_ = makeBusyIndicator(sheetText("Working"), form_);
    status = makeNoteLabel({}, form_);
    status->setWordWrap(false);
    cancel = new QPushButton(sheetText("Cancel"), form_);
    confirm = new QPushButton(sheetText(texts.confirm), form_);
    buttons->addWidget(progress_);
    buttons->addWidget(status);
    buttons->addStretch();
    addPlatformButtons(*buttons, *cancel, *confirm);
    formStack->addLayout(buttons);

    success_ = new QWidget(content);
    QVBoxLayout* successStack = pageStack(success_);
    successStack->addWidget(makeSuccessHeading(sheetText(texts.succeeded), success_));
    // Called without a check, unlike the other hook, so a sheet must pass a function here.
    successBody(*successStack, *success_);
    auto* doneRow = new QHBoxLayout;
    doneRow->addStretch();
    done = new QPushButton(sheetText("Done"), success_);
    done->setDefault(true);
    doneRow->addWidget(done);
    successStack->addLayout(doneRow);
    success_->hide();
    stack->addWidget(form_);
    stack->addWidget(success_);

    auto* outer = new QVBoxLayout(&view);
    outer->setContentsMargins(0, 0, 0, 0);
    dialog_ = new ContentFittingDialog(content, kWidth, &view);
    outer->addWidget(dialog_);
}

void KeyBlockSheet::showState(bool succeeded, bool working, const QString& typed, size_t keyFileCount,
                              const std::optional<std::string>& problem) {
    // isVisibleTo ignores whether the view itself is on screen, so the swap happens once even
    // while the view is hidden, and later updates do not pull the focus back to Done.
    if (succeeded && !success_->isVisibleTo(view_)) {
        form_->hide();
        success_->show();
        done->setFocus();
    }
    // setText moves the cursor to the end, so equal text is left alone: someone inserting a
    // character in the middle of the password would otherwise be thrown to its end. It does not
    // emit textEdited, so the model is not called back.
    if (password->text() != typed) password->setText(typed);
    password->setEnabled(!working);
    keyFiles->setText(sheetText("Key Files (%1)…").arg(keyFileCount));
    // Follows the visible text, so a screen reader hears the current count too.
    keyFiles->setAccessibleName(keyFiles->text());
    keyFiles->setEnabled(!working);
    showProblem(error_, problem);
    progress_->setVisible(working);
}

void KeyBlockSheet::fit() {
    // The dialog goes first, because the view takes its size from the layout that holds the
    // dialog.
    dialog_->fitToContent();
    view_->adjustSize();
}

}  // namespace tessarine
