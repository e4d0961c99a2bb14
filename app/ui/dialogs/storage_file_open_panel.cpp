#include "app/ui/dialogs/storage_file_open_panel.h"

#include "app/runtime/blocking_work.h"

namespace tessarine {

QCoro::Task<std::optional<StorageKeyFileSelection>> presentStorageFileOpenPanel(FilePanelPresenter& panels,
                                                                                std::string title,
                                                                                std::vector<std::string> extensions) {
    FilePanelRequest request{std::move(title), FilePanelRequest::Mode::oneFile, std::move(extensions), {}, {}, {}};
    const std::vector<std::string> chosen = co_await panels.choose(std::move(request));
    if (chosen.empty()) co_return std::nullopt;
    auto make = [path = chosen.front()] { return StorageKeyFileSelection::make(path); };
    StorageKeyFileSelection selection = co_await runBlockingWork(WorkPriority::userInitiated, std::move(make));
    co_return selection;
}

}  // namespace tessarine
