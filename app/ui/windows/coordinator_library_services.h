#pragma once

#include <QPointer>

#include <memory>

#include "app/ui/library/storage_library_model.h"

namespace tessarine {

class AppWindowCoordinator;
class FilePanelPresenter;
class WindowCoordinatorServices;

// The library window's services in the coordinator: its file panels (none:
// nothing is chosen), the services' reveal, and the coordinator's open flow
// while the coordinator stands.
class CoordinatorLibraryServices final : public StorageLibraryModel::Services {
public:
    CoordinatorLibraryServices(AppWindowCoordinator& coordinator, std::shared_ptr<FilePanelPresenter> panels,
                               std::shared_ptr<WindowCoordinatorServices> services)
        : coordinator_(&coordinator), panels_(std::move(panels)), services_(std::move(services)) {}

    QCoro::Task<std::vector<std::string>> choose(StorageLibraryPanel panel) override;
    void openStorage(const StorageURL& url) override;
    void revealFile(const std::string& path) override;

private:
    QPointer<AppWindowCoordinator> coordinator_;
    std::shared_ptr<FilePanelPresenter> panels_;
    std::shared_ptr<WindowCoordinatorServices> services_;
};

}  // namespace tessarine
