#pragma once

// A FilePanelPresenter for tests: keeps every request and answers each with
// the next scripted choice, as a person at the screen would.

#include <deque>
#include <string>
#include <vector>

#include "app/ui/dialogs/file_panel_presenter.h"

namespace tessarine::testing {

class ScriptedFilePanels final : public FilePanelPresenter {
public:
    // The choices in order; an empty one, or none left, cancels the panel.
    std::deque<std::vector<std::string>> answers;
    std::vector<FilePanelRequest> requests;

    QCoro::Task<std::vector<std::string>> choose(FilePanelRequest request) override {
        requests.push_back(request);
        std::vector<std::string> chosen;
        if (!answers.empty()) {
            chosen = answers.front();
            answers.pop_front();
        }
        co_return chosen;
    }
};

}  // namespace tessarine::testing
