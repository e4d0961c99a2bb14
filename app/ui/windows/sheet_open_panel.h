#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/storage_key_file_selection.h"

namespace tessarine {

class FilePanelPresenter;

using SheetPanelCompletion =
    std::function<void(std::exception_ptr failure, std::optional<StorageKeyFileSelection> selection)>;

// One file through `panels` over the active window, its selection made off
// the main actor; `completion` runs on the main actor once, with neither a
// failure nor a selection when the panel was cancelled.
void presentSheetOpenPanel(std::shared_ptr<FilePanelPresenter> panels, std::string title,
                           std::vector<std::string> extensions, SheetPanelCompletion completion);

// The private-key and certificate panel of a storage sheet's model, whose
// `Answer` is its PanelAnswer.
template <class Answer>
std::function<void(std::string, std::vector<std::string>, std::function<void(Answer)>)> sheetOpenPanel(
    std::shared_ptr<FilePanelPresenter> panels) {
    return [panels](std::string title, std::vector<std::string> extensions, std::function<void(Answer)> completion) {
        presentSheetOpenPanel(panels, std::move(title), std::move(extensions),
                              [completion = std::move(completion)](std::exception_ptr failure,
                                                                   std::optional<StorageKeyFileSelection> selection) {
                                  completion(Answer{std::move(failure), std::move(selection)});
                              });
    };
}

}  // namespace tessarine
