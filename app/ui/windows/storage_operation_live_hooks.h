#pragma once

#include <memory>

#include "app/ui/windows/storage_operation_window_hooks.h"

namespace tessarine {

class FilePanelPresenter;
class VolumeManager;

// The operations and views of the storage operation windows on the running
// system; `manager` and `panels` outlive the hooks. The hidden-part wizard
// and the restore sheet have no view here yet, so asking for them is
// logged; the restore's operations come with its view.
StorageOperationWindowHooks liveStorageOperationWindowHooks(VolumeManager& manager,
                                                            std::shared_ptr<FilePanelPresenter> panels);

}  // namespace tessarine
