/*
 * Lists the saved passwords and lets the user remove one or all of them. The section keeps no copy
 * of the model's state to decide from: the model's signals make it rebuild the rows, switch the
 * buttons or queue a failure alert. A click asks for confirmation first and then starts a task on
 * the model, whose changes come back through the same signals. Failures are shown from the event
 * loop and cleared from the model once the alert closes.
 */
#include "app/ui/settings/saved_passwords_section.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/dialogs/middle_elided_label.h"
#include "app/ui/settings/settings_confirmation.h"
#include "app/ui/settings/settings_texts.h"

namespace tessarine {
namespace {

// The button comes without a parent and is given to the row here, so deleting the row deletes it
// too.
QWidget* makeSavedPasswordRow(const SavedPasswordEntry& entry, QPushButton* forget, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QLabel(QString::fromStdString(entry.displayName), row);
    // One line: a name wider than the window is cut, never wrapped.
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(name);
    auto* source = new MiddleElidedLabel(QString::fromStdString(entry.sourceDescription), 1, row);
    QFont caption = source->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.9);
    source->setFont(caption);
    texts->addWidget(source);
    line->addLayout(texts, 1);
    forget->setParent(row);
    line->addWidget(forget, 0, Qt::AlignVCenter);
    return row;
}

}  // namespace

SavedPasswordsSection::SavedPasswordsSection(SavedPasswordSettingsModel& model, AlertPresenter& alerts, QWidget* parent)
    : QGroupBox(settingsText("Saved Passwords"), parent), model_(model), alerts_(alerts) {
    auto* column = new QVBoxLayout(this);
    rows_ = new QWidget(this);
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(rows_);
    forgetAll_ = new QPushButton(settingsText("Forget All…"), this);
    forgetAll_->setAccessibleName(forgetAll_->text());
    column->addWidget(forgetAll_, 0, Qt::AlignLeft);
    empty_ = new QLabel(settingsText("No saved storage passwords."), this);
    empty_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(empty_);
    column->addWidget(makeCaptionLabel(settingsText("Passwords are stored in the macOS Keychain. macOS verifies the "
                                                    "current user before a password is removed."),
                                       this));

    connect(forgetAll_, &QPushButton::clicked, this, &SavedPasswordsSection::confirmForgetAll);
    connect(&model, &SavedPasswordSettingsModel::entriesChanged, this, &SavedPasswordsSection::rebuildRows);
    connect(&model, &SavedPasswordSettingsModel::isWorkingChanged, this, &SavedPasswordsSection::refreshWorking);
    connect(&model, &SavedPasswordSettingsModel::errorMessageChanged, this, [this] {
        // Shown from the event loop, not from inside the model's change.
        if (!model_.errorMessage() || failureQueued_) return;
        failureQueued_ = true;
        QTimer::singleShot(0, this, &SavedPasswordsSection::presentFailure);
    });
    // The signals report only later changes, so the entries already in the model are listed here.
    rebuildRows();
}

QList<QWidget*> SavedPasswordsSection::focusOrder() const {
    // With two rows the order is first Forget, second Forget, Forget All; with none it holds
    // Forget All alone.
    QList<QWidget*> order;
    for (QPushButton* button : forgetButtons_) order << button;
    order << forgetAll_;
    return order;
}

void SavedPasswordsSection::rebuildRows() {
    // takeAt hands over the layout item but does not delete its widget, so both are deleted here.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // These pointers went with their rows just now, so the list is emptied before anything reads
    // it.
    forgetButtons_.clear();
    for (const SavedPasswordEntry& entry : model_.entries()) {
        auto* forget = new QPushButton(settingsText("Forget…"));
        forget->setAccessibleName(forget->text());
        // The buttons all carry the same name; the description tells assistive technology which
        // password each one removes.
        forget->setAccessibleDescription(QString::fromStdString(entry.displayName));
        // The handler holds its own copy of the entry, since the loop's reference ends with this
        // pass.
        connect(forget, &QPushButton::clicked, this, [this, entry] { confirmForget(entry); });
        rowsLayout_->addWidget(makeSavedPasswordRow(entry, forget, rows_));
        forgetButtons_ << forget;
    }
    const bool listed = !model_.entries().empty();
    rows_->setVisible(listed);
    forgetAll_->setVisible(listed);
    empty_->setVisible(!listed);
    // New buttons start out enabled, so a rebuild while the model is working must disable them
    // again.
    refreshWorking();
    // The window's keyboard order follows the new rows.
    QList<QWidget*> order = focusOrder();
    // Links each control to the one after it; an order of one control needs no link.
    for (qsizetype i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void SavedPasswordsSection::refreshWorking() {
    // Both kinds of removal are disabled while the model works, so no second one can be started
    // from here.
    const bool idle = !model_.isWorking();
    for (QPushButton* button : forgetButtons_) button->setEnabled(idle);
    forgetAll_->setEnabled(idle);
}

void SavedPasswordsSection::confirmForget(const SavedPasswordEntry& entry) {
    const AlertContent confirmation =
        settingsConfirmation(settingsText("Forget the saved password for %@?", {entry.displayName}),
                             settingsText("You will be asked for the password the next time this storage is mounted."),
                             settingsText("Forget Password"));
    // Only the first button goes on; any other response leaves the password in place.
    if (alerts_.runModal(confirmation) != kAlertFirstButtonResponse) return;
    // The entry is captured by copy, because the reference passed in need not last as long as the
    // task.
    startOwnedTask(&model_, [entry](TaskOwner<SavedPasswordSettingsModel> model) { return model->forget(entry); });
}

void SavedPasswordsSection::confirmForgetAll() {
    const AlertContent confirmation =
        settingsConfirmation(settingsText("Forget all saved storage passwords?"),
                             settingsText("You will be asked for the password the next time each storage is mounted."),
                             settingsText("Forget All Passwords"));
    // The same gate as for a single password, with one answer covering the whole list.
    if (alerts_.runModal(confirmation) != kAlertFirstButtonResponse) return;
    startOwnedTask(&model_, [](TaskOwner<SavedPasswordSettingsModel> model) { return model->forgetAll(); });
}

void SavedPasswordsSection::presentFailure() {
    // Reset before the early return and before the alert runs, or a later failure would find the
    // flag still set and never be queued.
    failureQueued_ = false;
    // Read again, because the message may have been cleared or replaced between the queueing and
    // this call; the alert shows the latest one.
    const std::optional<QString> message = model_.errorMessage();
    if (!message) return;
    // OK and every other way of closing the alert clear the failure.
    alerts_.runModal(settingsAlert(settingsText("Saved Passwords"), *message));
    // Cleared only after the alert has closed. If this reports a change, the handler finds no
    // message and queues no further alert.
    model_.clearErrorMessage();
}

}  // namespace tessarine
