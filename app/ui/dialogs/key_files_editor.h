#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/dialogs/key_file_batch.h"
#include "app/volumes/storage_key_file_selection.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tessarine {

// The sheet in which the user assembles an ordered list of key files from
// single files or from the files of a folder. OK hands the list to `apply`;
// Cancel leaves the caller's list alone. While a batch is made nothing can
// be added, removed, confirmed or cancelled.
class KeyFilesEditor : public QDialog {
    Q_OBJECT

public:
    using Apply = std::function<void(std::vector<StorageKeyFileSelection>)>;

    KeyFilesEditor(std::vector<StorageKeyFileSelection> selected, Apply apply,
                   std::shared_ptr<FilePanelPresenter> panels, QWidget* parent = nullptr);

    const std::vector<StorageKeyFileSelection>& selected() const noexcept { return selected_; }
    bool processing() const noexcept { return processing_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }

    // The buttons' actions.
    void addFiles();
    void addFolder();
    void clearList();
    void remove(const Uuid& id);
    void confirm();

Q_SIGNALS:
    // A batch ended, merged or failed.
    void batchEnded();

private:
    void choose(KeyFileBatch::Mode mode);
    void rebuild();

    std::vector<StorageKeyFileSelection> selected_;
    Apply apply_;
    std::shared_ptr<FilePanelPresenter> panels_;
    bool processing_ = false;
    std::optional<std::string> errorMessage_;

    QVBoxLayout* rows_ = nullptr;
    QPushButton* addFiles_ = nullptr;
    QPushButton* addFolder_ = nullptr;
    QPushButton* clear_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* ok_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace tessarine
