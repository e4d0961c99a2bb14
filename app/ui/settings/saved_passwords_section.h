#pragma once

#include <QGroupBox>
#include <QList>

#include "app/settings/saved_password_settings_model.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tessarine {

class AlertPresenter;

// The settings window's "Saved Passwords" section: one row per saved
// password with its "Forget…" button, "Forget All…", the confirmations that
// come before either removal and the "Saved Passwords" alert that shows the
// model's failure. The removals themselves are the model's.
class SavedPasswordsSection final : public QGroupBox {
    Q_OBJECT

public:
    SavedPasswordsSection(SavedPasswordSettingsModel& model, AlertPresenter& alerts, QWidget* parent = nullptr);

    // The rows' "Forget…" buttons, in the list's order.
    const QList<QPushButton*>& forgetButtons() const { return forgetButtons_; }
    QPushButton* forgetAllButton() const { return forgetAll_; }
    // Focusable controls, in their order, for the window's keyboard order.
    QList<QWidget*> focusOrder() const;

private:
    void rebuildRows();
    void refreshWorking();
    void confirmForget(const SavedPasswordEntry& entry);
    void confirmForgetAll();
    void presentFailure();

    SavedPasswordSettingsModel& model_;
    AlertPresenter& alerts_;
    QWidget* rows_;
    QVBoxLayout* rowsLayout_;
    QLabel* empty_;
    QPushButton* forgetAll_;
    QList<QPushButton*> forgetButtons_;
    bool failureQueued_ = false;
};

}  // namespace tessarine
