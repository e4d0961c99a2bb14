#pragma once

// Who asks the user for files: the Qt file dialog on screen, a scripted one
// in tests.

#include <QCoro/QCoroTask>

#include <string>
#include <vector>

namespace tessarine {

struct FilePanelRequest {
    // save: one new file's path, which need not exist.
    enum class Mode { oneFile, files, folder, save };
    std::string title;
    Mode mode = Mode::oneFile;
    // File-name extensions without dots; empty: every file.
    std::vector<std::string> extensions;
    // Where the panel starts (empty: where it last was) and, for save, the
    // name it proposes.
    std::string directory;
    std::string proposedName;
    // The confirming button's title; empty: the panel's own.
    std::string acceptLabel;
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
