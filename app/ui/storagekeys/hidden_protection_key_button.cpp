/*
 * A push button that mirrors the protect keys of its model: a click passes the current list to the
 * editor, the edited list goes back through setProtectKeys, and the model's changed signal makes
 * refresh renew the count and the enabled state.
 */
#include "app/ui/storagekeys/hidden_protection_key_button.h"

#include <QPointer>

#include "app/ui/storagekeys/sheet_texts.h"

namespace tessarine {

HiddenProtectionKeyButton::HiddenProtectionKeyButton(StorageHiddenCreationModel& model, KeyFileListEditing editKeyFiles,
                                                     QWidget* parent)
    : QPushButton(parent), model_(model), editKeyFiles_(std::move(editKeyFiles)) {
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, [this] {
        if (!editKeyFiles_ || model_.isWorking()) return;
        // The edit may end after the model is destroyed; the null check then discards the list.
        QPointer<StorageHiddenCreationModel> held(&model_);
        editKeyFiles_(window(), model_.protectKeys(), [held](std::vector<StorageKeyFileSelection> edited) {
            if (!held.isNull()) held->setProtectKeys(std::move(edited));
        });
    });
    connect(&model_, &StorageHiddenCreationModel::changed, this, &HiddenProtectionKeyButton::refresh);
    refresh();
}

void HiddenProtectionKeyButton::refresh() {
    setText(sheetText("Key Files (%1)…").arg(model_.protectKeys().size()));
    setAccessibleName(text());
    setEnabled(!model_.isWorking());
}

}  // namespace tessarine
