#pragma once

#include <QGroupBox>
#include <QPointer>

#include "app/protection/storage_guard_settings_model.h"

class QCheckBox;
class QLabel;

namespace tessarine {

class AlertPresenter;

// The settings window's "Storage File Protection" section: the closed-storage
// switch, which goes off only after a confirmation and on without one, its
// explanation, the model's status line and its last failure. The model is
// the application's and outlives the section.
class StorageProtectionSection final : public QGroupBox {
    Q_OBJECT

public:
    StorageProtectionSection(StorageGuardSettingsModel& model, AlertPresenter& alerts, QWidget* parent = nullptr);

    QCheckBox* protectionSwitch() const { return switch_; }

private:
    void refresh();
    void switchClicked(bool on);

    QPointer<StorageGuardSettingsModel> model_;
    AlertPresenter& alerts_;
    QCheckBox* switch_;
    QLabel* status_;
    QLabel* error_;
    // Where the focus went when the switch was disabled under it while a
    // change applies: the switch takes it back if it is still there.
    QPointer<QWidget> focusWentTo_;
};

}  // namespace tessarine
