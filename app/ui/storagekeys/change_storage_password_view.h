#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/key_file_list_editing.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace tessarine {

// The sheet that changes a storage's password or adds one: the form, and
// the success screen once the model succeeded. It owns its model, shows the
// protection entry in a window-modal dialog of its own while the model asks
// for it, and holds no rules: every control writes the model or calls it.
// 470 wide; Return is the primary action, Escape the Cancel button's.
class ChangeStoragePasswordView final : public QWidget {
    Q_OBJECT

public:
    ChangeStoragePasswordView(ChangeStoragePasswordModel* model, KeyFileListEditing editKeyFiles,
                              QWidget* parent = nullptr);

    // Closes the sheet (the host's close); called after Cancel or Done.
    std::function<void()> dismiss = [] {};
    ChangeStoragePasswordModel& model() const { return *model_; }
    // Whether the host may close the sheet now: never while an operation runs.
    bool mayClose() const { return !model_->isWorking(); }

    // For the host's keyboard handling and for tests.
    QPushButton* primaryButton() const { return primary_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* doneButton() const { return done_; }
    QDialog* protectionDialog() const { return protectionDialog_; }

private:
    void buildForm(QWidget* page);
    void buildSuccess(QWidget* page);
    void refresh();
    void editKeyFiles(int target);
    void cancelOrClose();
    void finish();
    void presentProtection(bool shown);

    ChangeStoragePasswordModel* model_;
    KeyFileListEditing editKeyFiles_;
    QStackedWidget* pages_;
    QLineEdit* current_;
    QLabel* currentLabel_;
    QCheckBox* addsToHidden_ = nullptr;
    QLabel* hiddenLabel_ = nullptr;
    QLineEdit* hidden_ = nullptr;
    QLineEdit* new_;
    QLineEdit* verify_;
    QWidget* addSection_ = nullptr;
    QPushButton* existingKeys_ = nullptr;
    QPushButton* newKeys_ = nullptr;
    QCheckBox* preserve_ = nullptr;
    QPushButton* hiddenKeys_ = nullptr;
    QWidget* protectionBlock_ = nullptr;
    QPushButton* protectAnother_ = nullptr;
    QLabel* protectionCount_ = nullptr;
    QPushButton* clearProtection_ = nullptr;
    QCheckBox* confirm_ = nullptr;
    QLabel* validation_;
    QLabel* error_;
    QProgressBar* progress_;
    QLabel* cancelling_;
    QPushButton* cancel_;
    QPushButton* primary_;
    QLabel* successMessage_;
    QPushButton* done_;
    QPointer<QDialog> protectionDialog_;
};

}  // namespace tessarine
