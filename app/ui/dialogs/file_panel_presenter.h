#pragma once

// Who asks the user for files: the Qt file dialog on screen, a scripted one
// in tests.

#include <QCoro/QCoroTask>

#include <string>
#include <vector>

namespace tessarine {

struct FilePanelRequest {
    enum class Mode { oneFile, files, folder };
    std::string title;
    Mode mode = Mode::oneFile;
    // File-name extensions without dots; empty: every file.
    std::vector<std::string> extensions;
};

class FilePanelPresenter {
public:
    virtual ~FilePanelPresenter() = default;
    // The chosen absolute paths in the panel's order; empty when cancelled.
    virtual QCoro::Task<std::vector<std::string>> choose(FilePanelRequest request) = 0;
};

// QFileDialog, window-modal on the active window, else application-modal.
// Without native dialogs it is always Qt's own.
class QtFilePanelPresenter final : public FilePanelPresenter {
public:
    explicit QtFilePanelPresenter(bool nativeDialogs = true) : nativeDialogs_(nativeDialogs) {}
    QCoro::Task<std::vector<std::string>> choose(FilePanelRequest request) override;

private:
    bool nativeDialogs_;
};

}  // namespace tessarine
