#pragma once

#include <memory>

#include "app/ui/storagekeys/change_storage_password_model.h"
#include "app/ui/storagekeys/key_file_list_editing.h"
#include "app/ui/windows/storage_library_view.h"

namespace tessarine {

class AlertPresenter;
class FilePanelPresenter;

// The library view's services on the running system: `manager` and `clock`,
// the eject flow with the alerts of `alerts` (all three outlive the view), and
// the password window's sheet, whose change in this edition answers with the
// edition's alert.
class LiveStorageLibraryViewServices final : public StorageLibraryView::Services {
public:
    LiveStorageLibraryViewServices(VolumeManager& manager, Clock& clock, AlertPresenter& alerts,
                                   std::shared_ptr<ChangeStoragePasswordModel::Hooks> passwordOperations,
                                   std::shared_ptr<FilePanelPresenter> panels, KeyFileListEditing editKeyFiles)
        : manager_(manager),
          clock_(clock),
          alerts_(alerts),
          passwordOperations_(std::move(passwordOperations)),
          panels_(std::move(panels)),
          editKeyFiles_(std::move(editKeyFiles)) {}

    VolumeManager& manager() override { return manager_; }
    Clock& clock() override { return clock_; }
    void closeStorage(const MountedVolume& volume) override;
    bool hasPasswordSheet() const override { return true; }
    QWidget* passwordSheet(const SavedStorageItem& item, std::function<void()> dismiss) override;

private:
    VolumeManager& manager_;
    Clock& clock_;
    AlertPresenter& alerts_;
    const std::shared_ptr<ChangeStoragePasswordModel::Hooks> passwordOperations_;
    const std::shared_ptr<FilePanelPresenter> panels_;
    const KeyFileListEditing editKeyFiles_;
};

}  // namespace tessarine
