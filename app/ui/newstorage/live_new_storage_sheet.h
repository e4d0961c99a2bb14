#pragma once

#include <functional>
#include <memory>

#include "app/ui/newstorage/new_container_model.h"
#include "app/ui/newstorage/new_container_view.h"

namespace tessarine {

class FilePanelPresenter;
class SavedStorageLibrary;
class UserDefaults;
class VolumeManager;

// The sheet of the new-storage window: a model with no preset kind that may
// make archives, mounting after creating as `defaults` say, over `manager`'s
// creation and mount and over `library`. `finish` closes the window.
NewContainerView* makeLiveNewStorageSheet(VolumeManager& manager, SavedStorageLibrary& library,
                                          std::shared_ptr<FilePanelPresenter> panels, const UserDefaults& defaults,
                                          NewContainerModel::NotifyImportantEvent notify, std::function<void()> finish);

}  // namespace tessarine
