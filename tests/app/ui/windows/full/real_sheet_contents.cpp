/*
 * Supplies content factories that build the real views over a given model, with a key-file
 * callback that does nothing.
 */
#include "tests/app/ui/windows/full/real_sheet_contents.h"

#include "app/ui/storagekeys/change_storage_password_view.h"
#include "app/ui/storagekeys/storage_header_backup_view.h"

namespace tessarine::testing {

// The key-file editor is not what these tests look at.
std::function<QWidget*(ChangeStoragePasswordModel&)> realPasswordSheet() {
    return [](ChangeStoragePasswordModel& model) -> QWidget* {
        // The view is made without a parent, so whoever calls the factory must take ownership of
        // it.
        return new ChangeStoragePasswordView(&model, [](QWidget*, auto, auto) {});
    };
}

std::function<QWidget*(StorageHeaderBackupModel&)> realBackupSheet() {
    return [](StorageHeaderBackupModel& model) -> QWidget* {
        return new StorageHeaderBackupView(&model, [](QWidget*, auto, auto) {});
    };
}

}  // namespace tessarine::testing
