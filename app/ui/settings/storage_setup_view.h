#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>

#include "app/settings/storage_setup_model.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tessarine {

class ContentFittingDialog;

// The content of the setup window: the three steps with their states and
// what to do for each, the notes that explain a step that cannot finish, and
// "Not Now" (Escape) and "Check Again", which is disabled while a check runs.
// 520 wide, as tall as its content. The model is the coordinator's.
class StorageSetupView final : public QWidget {
    Q_OBJECT

public:
    StorageSetupView(StorageSetupModel& model, std::function<void()> cancel, QWidget* parent = nullptr);

    // "Storage Setup".
    static QString windowTitle();

    QPushButton* notNowButton() const { return notNow_; }
    QPushButton* checkAgainButton() const { return checkAgain_; }
    QProgressBar* checkingIndicator() const { return checking_; }
    // The notes shown now, in order.
    QStringList shownNotes() const;

private:
    struct StepRow {
        QLabel* mark;
        QLabel* title;
        QLabel* status;
        QLabel* instruction;
    };

    void refresh();

    QPointer<StorageSetupModel> model_;
    std::function<void()> cancel_;
    QLabel* title_;
    std::array<StepRow, 3> steps_;
    std::array<QLabel*, 5> notes_;
    QProgressBar* checking_;
    QPushButton* notNow_;
    QPushButton* checkAgain_;
};

}  // namespace tessarine
