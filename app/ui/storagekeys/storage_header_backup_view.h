#pragma once

#include <QWidget>

#include "app/ui/storagekeys/key_file_list_editing.h"
#include "app/ui/storagekeys/storage_header_backup_model.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tessarine {

class ContentFittingDialog;

// The sheet that saves a container's key block: the form, and the success
// screen once the backup was saved. It owns its model and holds no rules:
// every control writes the model or calls it. 470 wide in a content-fitting
// dialog; Return is "Choose Location…" (or Done), Escape the Cancel button's.
class StorageHeaderBackupView final : public QWidget {
    Q_OBJECT

public:
    StorageHeaderBackupView(StorageHeaderBackupModel* model, KeyFileListEditing editKeyFiles,
                            QWidget* parent = nullptr);

    StorageHeaderBackupModel& model() const { return *model_; }

    // For the host's keyboard handling and for tests.
    QLineEdit* passwordField() const { return password_; }
    QPushButton* keyFilesButton() const { return keyFiles_; }
    QPushButton* chooseButton() const { return choose_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* doneButton() const { return done_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    StorageHeaderBackupModel* model_;
    KeyFileListEditing editKeyFiles_;
    ContentFittingDialog* dialog_;
    QWidget* form_;
    QWidget* success_;
    QLineEdit* password_;
    QPushButton* keyFiles_;
    QLabel* error_;
    QProgressBar* progress_;
    QLabel* cancelling_;
    QPushButton* cancel_;
    QPushButton* choose_;
    QLabel* savedPath_;
    QPushButton* done_;
};

}  // namespace tessarine
