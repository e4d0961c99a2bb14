#pragma once

#include "app/protection/storage_guard_client.h"
#include "app/ui/shell/storage_file_operation_flow.h"

namespace tessarine {

class CloudDomain;
class VolumeManager;

// The storage file operations' services on the running system: the alerts
// and open panels given, the desktop's save panel, the inspection and the
// guarded execution through the service at `endpoint`, the user's
// freedesktop.org Trash, the cloud-sync folders of the standard defaults and
// the files of `domain`'s drives; the presenters, the manager and the domain
// outlive them.
class LiveStorageFileOperationServices final : public StorageFileOperationServices {
public:
    LiveStorageFileOperationServices(AlertPresenter& presenter, FilePanelPresenter& panels, VolumeManager& manager,
                                     CloudDomain& domain, StorageGuardClientEndpoint endpoint)
        : presenter_(presenter), panels_(panels), manager_(manager), domain_(domain), endpoint_(std::move(endpoint)) {}

    AlertPresenter& presenter() override { return presenter_; }
    FilePanelPresenter& panels() override { return panels_; }
    QCoro::Task<std::optional<std::string>> chooseDestination(std::string folder, std::string name) override;
    bool isTerminating() override;
    void activate() override;
    bool hasStorageGuard() const override { return true; }
    QCoro::Task<> inspect(StorageGuardOperationSpec spec) override;
    void execute(std::shared_ptr<const StorageGuardOperationCapture> capture,
                 std::shared_ptr<StorageGuardOperationTrace> trace) override;
    std::string resolveTrash(const std::string& path) override;
    bool isInCloudSyncFolder(const std::string& path) override;
    std::optional<std::string> fileProviderDomain(const StorageURL& url) override;

private:
    AlertPresenter& presenter_;
    FilePanelPresenter& panels_;
    VolumeManager& manager_;
    CloudDomain& domain_;
    const StorageGuardClientEndpoint endpoint_;
};

}  // namespace tessarine
