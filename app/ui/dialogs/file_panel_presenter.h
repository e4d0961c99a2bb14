#pragma once

// Who asks the user for files: the Qt file dialog on screen, a scripted one
// in tests.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

namespace tessarine {

struct FilePanelRequest {
    // save: one new or existing file's path, folders may be created.
    enum class Mode { oneFile, files, folder, save };
    // activeWindow: window-modal on the active window, else on its own;
    // window: window-modal on `window`, on its own once that is gone.
    enum class Placement { activeWindow, window, freeStanding };
    std::string title;
    Mode mode = Mode::oneFile;
    // File-name extensions without dots; empty: every file.
    std::vector<std::string> extensions;
    // What the panel asks for, under its title; empty: nothing.
    std::string message;
    // The folder it starts in and, when saving, the name it proposes.
    std::string folder;
    std::string fileName;
    Placement placement = Placement::activeWindow;
    // A free-standing panel that leaves the other windows usable; otherwise
    // it is application-modal.
    bool modeless = false;
    QPointer<QWidget> window;
    // The confirming button's title; empty: the panel's own.
    std::string acceptLabel;
};

class FilePanelPresenter {
public:
    virtual ~FilePanelPresenter() = default;
    // The chosen absolute paths in the panel's order; empty when cancelled.
    virtual QCoro::Task<std::vector<std::string>> choose(FilePanelRequest request) = 0;
};

// QFileDialog, window-modal where the request places it, else application-modal.
// Without native dialogs it is always Qt's own.
class QtFilePanelPresenter final : public FilePanelPresenter {
public:
    explicit QtFilePanelPresenter(bool nativeDialogs = true) : nativeDialogs_(nativeDialogs) {}
    QCoro::Task<std::vector<std::string>> choose(FilePanelRequest request) override;

private:
    bool nativeDialogs_;
};

}  // namespace tessarine
