#pragma once

#include <QPushButton>

#include "app/ui/storagekeys/key_file_list_editing.h"
#include "app/ui/storagekeys/storage_hidden_creation_model.h"

namespace tessarine {

// "Key Files (n)…" of the protection sheet: the key files of the existing
// hidden volume to protect, edited in the key-file editor; disabled while an
// operation runs.
class HiddenProtectionKeyButton final : public QPushButton {
    Q_OBJECT

public:
    HiddenProtectionKeyButton(StorageHiddenCreationModel& model, KeyFileListEditing editKeyFiles,
                              QWidget* parent = nullptr);

private:
    void refresh();

    StorageHiddenCreationModel& model_;
    KeyFileListEditing editKeyFiles_;
};

}  // namespace tessarine
