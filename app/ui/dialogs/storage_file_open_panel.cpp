/*
 * Turns the file panel's answer into a key file selection: the title form fills in a request and
 * hands it to the request form, which awaits the panel and then makes the selection as blocking
 * work.
 */
#include "app/ui/dialogs/storage_file_open_panel.h"

#include "app/runtime/blocking_work.h"

namespace tessarine {

QCoro::Task<std::optional<StorageKeyFileSelection>> presentStorageFileOpenPanel(FilePanelPresenter& panels,
                                                                                std::string title,
                                                                                std::vector<std::string> extensions) {
    FilePanelRequest request;
    request.title = std::move(title);
    request.extensions = std::move(extensions);
    return presentStorageFileOpenPanel(panels, std::move(request));
}

QCoro::Task<std::optional<StorageKeyFileSelection>> presentStorageFileOpenPanel(FilePanelPresenter& panels,
                                                                                FilePanelRequest request) {
    // Overwrites whatever mode the caller set, since only the first chosen path is used below.
    request.mode = FilePanelRequest::Mode::oneFile;
    const std::vector<std::string> chosen = co_await panels.choose(std::move(request));
    if (chosen.empty()) co_return std::nullopt;
    // The closure holds its own copy of the path, because it runs apart from this coroutine.
    auto make = [path = chosen.front()] { return StorageKeyFileSelection::make(path); };
    StorageKeyFileSelection selection = co_await runBlockingWork(WorkPriority::userInitiated, std::move(make));
    co_return selection;
}

}  // namespace tessarine
