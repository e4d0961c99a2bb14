#pragma once

#include <QWidget>

#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/key_file_list_editing.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace tessarine {

// The entry of one hidden-part access method an add keeps usable: its
// password, key files and optional PKCS#12 private key. "Include" hands it
// to the model, "Cancel" drops it; both close the entry. 430 wide, in a
// dialog that drops the entry when rejected (Escape); Include is its default
// button (Return).
class AdditionalHiddenPasswordProtectionView final : public QWidget {
    Q_OBJECT

public:
    AdditionalHiddenPasswordProtectionView(ChangeStoragePasswordModel& model, KeyFileListEditing editKeyFiles,
                                           QWidget* parent = nullptr);

    QLineEdit* passwordField() const { return password_; }
    QPushButton* keyFilesButton() const { return keyFiles_; }
    QPushButton* includeButton() const { return include_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refresh();

    ChangeStoragePasswordModel& model_;
    KeyFileListEditing editKeyFiles_;
    QLineEdit* password_;
    QPushButton* keyFiles_;
    QPushButton* privateKey_;
    QPushButton* removePrivateKey_;
    QLabel* privateKeyName_;
    QLabel* privateKeyHint_;
    QLabel* error_;
    QPushButton* cancel_;
    QPushButton* include_;
};

}  // namespace tessarine
