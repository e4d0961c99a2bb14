#pragma once

#include <QWidget>

#include "app/ui/storagekeys/key_block_sheet.h"
#include "app/ui/storagekeys/key_file_list_editing.h"
#include "app/ui/storagekeys/storage_header_backup_model.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tessarine {

// The sheet that saves a container's key block: the form, and the success
// screen once the backup was saved. It owns its model and holds no rules:
// every control writes the model or calls it. A key-block sheet; Return is
// "Choose Location…" (or Done), Escape the Cancel button's.
class StorageHeaderBackupView final : public QWidget {
    Q_OBJECT

public:
    StorageHeaderBackupView(StorageHeaderBackupModel* model, KeyFileListEditing editKeyFiles,
                            QWidget* parent = nullptr);

    StorageHeaderBackupModel& model() const { return *model_; }

    // For the host's keyboard handling and for tests.
    QLineEdit* passwordField() const { return sheet_.password; }
    QPushButton* keyFilesButton() const { return sheet_.keyFiles; }
    QPushButton* chooseButton() const { return sheet_.confirm; }
    QPushButton* cancelButton() const { return sheet_.cancel; }
    QPushButton* doneButton() const { return sheet_.done; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    StorageHeaderBackupModel* model_;
    // Made by the sheet's hook, so before it.
    QLabel* savedPath_;
    KeyBlockSheet sheet_;
};

}  // namespace tessarine
