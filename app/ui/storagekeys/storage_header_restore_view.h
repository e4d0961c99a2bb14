#pragma once

#include <QWidget>

#include "app/ui/storagekeys/key_file_list_editing.h"
#include "app/ui/storagekeys/storage_header_restore_model.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tessarine {

class ContentFittingDialog;

// The sheet that puts a container's key block back from a backup: the form
// with the running phase, and the success screen once restored. It owns its
// model and holds no rules. 470 wide in a content-fitting dialog; Restore has
// no key: Return restores only from the password field (the model checks
// whether it may), and is Done on the success screen; Escape is Cancel's.
class StorageHeaderRestoreView final : public QWidget {
    Q_OBJECT

public:
    StorageHeaderRestoreView(StorageHeaderRestoreModel* model, KeyFileListEditing editKeyFiles,
                             QWidget* parent = nullptr);

    StorageHeaderRestoreModel& model() const { return *model_; }

    // For the host's keyboard handling and for tests.
    QPushButton* selectBackupButton() const { return selectBackup_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* keyFilesButton() const { return keyFiles_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* doneButton() const { return done_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    bool cancelEnabled() const;

    StorageHeaderRestoreModel* model_;
    KeyFileListEditing editKeyFiles_;
    ContentFittingDialog* dialog_;
    QWidget* form_;
    QWidget* success_;
    QPushButton* selectBackup_;
    QLabel* backupPath_;
    QLineEdit* password_;
    QPushButton* keyFiles_;
    QLabel* error_;
    QProgressBar* progress_;
    QLabel* phase_;
    QPushButton* cancel_;
    QPushButton* restore_;
    QPushButton* done_;
};

}  // namespace tessarine
