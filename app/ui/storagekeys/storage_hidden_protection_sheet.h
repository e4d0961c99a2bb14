#pragma once

#include <QDialog>

#include "app/ui/storagekeys/key_file_list_editing.h"
#include "app/ui/storagekeys/storage_hidden_creation_model.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tessarine {

class ContentFittingDialog;
class PasswordField;

// "Protect Existing Hidden Volume", window-modal over the wizard: one access
// method of an existing hidden volume (password, key files, PKCS#12 private
// key) that the creation must keep. "Protect" (Return) checks it through the
// model, which then closes the sheet; "Cancel" (Escape) drops the entry, or
// cancels the running check. Closing the window otherwise is refused while a
// check runs. 430 wide.
class StorageHiddenProtectionSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr int kWidth = 430;

    StorageHiddenProtectionSheet(StorageHiddenCreationModel& model, KeyFileListEditing editKeyFiles,
                                 QWidget* parent = nullptr);
    ~StorageHiddenProtectionSheet() override;

    PasswordField* passwordField() const { return password_; }
    QPushButton* protectButton() const { return protect_; }
    QPushButton* cancelButton() const { return cancel_; }

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void cancelPressed();

    StorageHiddenCreationModel& model_;
    ContentFittingDialog* dialog_;
    PasswordField* password_;
    QPushButton* privateKey_;
    QPushButton* removePrivateKey_;
    QLabel* privateKeyName_;
    QLabel* privateKeyHint_;
    QLabel* error_;
    QProgressBar* progress_;
    QPushButton* cancel_;
    QPushButton* protect_;
};

}  // namespace tessarine
