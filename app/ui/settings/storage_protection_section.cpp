/*
 * Shows the protection model's state and passes the user's wishes back to it. A click never
 * changes the switch for good: refresh() first restores the model's state, then a task asks the
 * model for the change, and the model's signals bring the result back through refresh(). The
 * section keeps no copy of the protection state, only the place where the focus went.
 */
#include "app/ui/settings/storage_protection_section.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QVBoxLayout>

#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/settings/settings_confirmation.h"
#include "app/ui/settings/settings_texts.h"

namespace tessarine {

StorageProtectionSection::StorageProtectionSection(StorageGuardSettingsModel& model, AlertPresenter& alerts,
                                                   QWidget* parent)
    : QGroupBox(settingsText("Storage File Protection"), parent), model_(&model), alerts_(alerts) {
    auto* column = new QVBoxLayout(this);
    switch_ = new QCheckBox(settingsText("Protect closed storage files"), this);
    switch_->setAccessibleName(switch_->text());
    column->addWidget(switch_);
    column->addWidget(makeCaptionLabel(
        settingsText("Protects closed .tvc and .tva files when enabled. Open storages and their parent folders "
                     "remain protected until safely ejected, even when this switch is off. Applies to every user "
                     "on this Mac."),
        this));
    status_ = makeCaptionLabel(QString(), this, false);
    column->addWidget(status_);
    error_ = makeErrorCaptionLabel(this);
    column->addWidget(error_);
    // No settings page to open here: the status line says what to do.

    connect(switch_, &QCheckBox::clicked, this, &StorageProtectionSection::switchClicked);
    connect(&model, &StorageGuardSettingsModel::statusChanged, this, &StorageProtectionSection::refresh);
    connect(&model, &StorageGuardSettingsModel::isWorkingChanged, this, &StorageProtectionSection::refresh);
    connect(&model, &StorageGuardSettingsModel::errorMessageChanged, this, &StorageProtectionSection::refresh);
    refresh();
}

void StorageProtectionSection::refresh() {
    // The model is held by a QPointer; once it is gone, the last state stays on show.
    if (!model_) return;
    switch_->setChecked(model_->protectionEnabled());
    // Has to be read before setEnabled(), because disabling a focused widget makes Qt move the
    // focus elsewhere.
    const bool hadFocus = switch_->hasFocus();
    switch_->setEnabled(model_->canToggle());
    if (hadFocus && !switch_->isEnabled()) {
        // Read after the disabling, so this is the widget Qt has moved the focus to, or null if
        // there is none.
        focusWentTo_ = QApplication::focusWidget();
    } else if (switch_->isEnabled() && focusWentTo_) {
        // If the user has moved on in the meantime, the focus stays where it is; the remembered
        // place is forgotten either way.
        if (QApplication::focusWidget() == focusWentTo_) switch_->setFocus(Qt::OtherFocusReason);
        focusWentTo_ = nullptr;
    }
    status_->setText(model_->statusText());
    showErrorCaption(error_, model_->errorMessage());
}

// `on` keeps the state the user asked for, since the box itself is reset before anything else
// happens.
void StorageProtectionSection::switchClicked(bool on) {
    // The switch shows the model's state until a change is applied.
    refresh();
    if (!model_) return;
    if (on) {
        // The task belongs to the model, not to this section, so the change is not tied to the
        // section's lifetime.
        startOwnedTask(model_.data(),
                       [](TaskOwner<StorageGuardSettingsModel> model) { return model->setEnabled(true); });
        return;
    }
    const AlertContent confirmation = settingsConfirmation(
        settingsText("Turn off closed-storage protection?"),
        settingsText("Closed-storage protection will be disabled for every user on this Mac. Closed files can be "
                     "permanently deleted. Open storages and their parent folders remain protected until safely "
                     "ejected."),
        settingsText("Turn Off Closed-Storage Protection"));
    // The model is checked again because it may have been deleted while the alert was open. After
    // Cancel nothing needs undoing, as the switch already shows the model's state.
    if (alerts_.runModal(confirmation) != kAlertFirstButtonResponse || !model_) return;
    startOwnedTask(model_.data(), [](TaskOwner<StorageGuardSettingsModel> model) { return model->setEnabled(false); });
}

}  // namespace tessarine
