#pragma once

#include <QWidget>

#include "app/ui/storagekeys/key_block_sheet.h"
#include "app/ui/storagekeys/key_file_list_editing.h"
#include "app/ui/storagekeys/storage_header_restore_model.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tessarine {

// The sheet that puts a container's key block back from a backup: the form
// with the running phase, and the success screen once restored. It owns its
// model and holds no rules. A key-block sheet; Restore has no key: Return
// restores only from the password field (the model checks whether it may),
// and is Done on the success screen; Escape is Cancel's.
class StorageHeaderRestoreView final : public QWidget {
    Q_OBJECT

public:
    StorageHeaderRestoreView(StorageHeaderRestoreModel* model, KeyFileListEditing editKeyFiles,
                             QWidget* parent = nullptr);

    StorageHeaderRestoreModel& model() const { return *model_; }

    // For the host's keyboard handling and for tests.
    QPushButton* selectBackupButton() const { return selectBackup_; }
    QLineEdit* passwordField() const { return sheet_.password; }
    QPushButton* keyFilesButton() const { return sheet_.keyFiles; }
    QPushButton* cancelButton() const { return sheet_.cancel; }
    QPushButton* restoreButton() const { return sheet_.confirm; }
    QPushButton* doneButton() const { return sheet_.done; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    bool cancelEnabled() const;

    StorageHeaderRestoreModel* model_;
    // Made by the sheet's hook, so before it.
    QPushButton* selectBackup_;
    QLabel* backupPath_;
    KeyBlockSheet sheet_;
};

}  // namespace tessarine
