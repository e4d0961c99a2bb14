/*
 * Turns the awaitable storage file panel into a completion callback, folding its three outcomes
 * (file, cancel, exception) into one call.
 */
#include "app/ui/windows/sheet_open_panel.h"

#include <QCoro/QCoroTask>

#include "app/ui/dialogs/storage_file_open_panel.h"

namespace tessarine {
namespace {

// Parameters are taken by value because they must live in the coroutine's frame while it is
// suspended; `panels` in particular is dereferenced by the running panel.
QCoro::Task<> answerSheetOpenPanel(std::shared_ptr<FilePanelPresenter> panels, std::string title,
                                   std::vector<std::string> extensions, SheetPanelCompletion completion) {
    std::exception_ptr failure;
    std::optional<StorageKeyFileSelection> selection;
    try {
        QCoro::Task<std::optional<StorageKeyFileSelection>> choosing =
            presentStorageFileOpenPanel(*panels, std::move(title), std::move(extensions));
        selection = co_await std::move(choosing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Called outside the `try`, so an exception thrown by `completion` itself is not caught and
    // reported through a second call.
    completion(std::move(failure), std::move(selection));
}

}  // namespace

void presentSheetOpenPanel(std::shared_ptr<FilePanelPresenter> panels, std::string title,
                           std::vector<std::string> extensions, SheetPanelCompletion completion) {
    answerSheetOpenPanel(std::move(panels), std::move(title), std::move(extensions), std::move(completion));
}

}  // namespace tessarine
