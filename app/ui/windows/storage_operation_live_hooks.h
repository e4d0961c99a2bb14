#pragma once

#include <memory>

#include "app/ui/windows/storage_operation_window_hooks.h"

namespace tessarine {

class FilePanelPresenter;
class VolumeManager;

// The operations of the storage operation windows on the running system,
// the backup's file panels through `panels`; `manager` and `panels` outlive
// the hooks.
StorageOperationWindowHooks liveStorageOperationWindowHooks(VolumeManager& manager,
                                                            std::shared_ptr<FilePanelPresenter> panels);

}  // namespace tessarine
