#pragma once

// The storage library window's content: the list of saved storages with a
// row per entry and its menu, the empty state, the error line and the bottom
// bar with "+", "−" and the progress bar. It re-reads the library when shown,
// every 3 s and when the application or its window becomes active (only
// while the window is visible), and whenever the library or the saved
// passwords change. "Change Password…" opens a window-modal sheet.

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "app/ui/library/storage_library_model.h"
#include "app/volumes/volume_types.h"

class QLabel;
class QListView;
class QMenu;
class QProgressBar;
class QStackedWidget;
class QStandardItemModel;
class QToolButton;

namespace tessarine {

class Clock;
class ClockTimer;
class VolumeManager;

class StorageLibraryView final : public QWidget {
    Q_OBJECT

public:
    // What the view reaches beyond its model; LiveStorageLibraryViewServices
    // on the running system.
    class Services {
    public:
        virtual ~Services() = default;

        virtual VolumeManager& manager() = 0;
        virtual Clock& clock() = 0;
        // Ejects the volume with the eject flow's own dialogs.
        virtual void closeStorage(const MountedVolume& volume) = 0;
        // Whether there is a password sheet: without it no password change
        // begins.
        virtual bool hasPasswordSheet() const = 0;
        // The change-password sheet of an entry; `dismiss` closes it.
        virtual QWidget* passwordSheet(const SavedStorageItem& item, std::function<void()> dismiss) = 0;
    };
    static constexpr int kRefreshMilliseconds = 3000;

    // `model` outlives the view.
    StorageLibraryView(StorageLibraryModel& model, std::unique_ptr<Services> services, QWidget* parent = nullptr);
    ~StorageLibraryView() override;

    // For tests and the keyboard: the parts a person reaches.
    QListView* list() const { return list_; }
    QToolButton* addButton() const { return add_; }
    QToolButton* removeButton() const { return remove_; }
    QWidget* emptyState() const { return emptyPage_; }
    QLabel* errorLine() const { return error_; }
    QDialog* passwordSheet() const { return sheet_; }
    // The row's menu as it would be shown now.
    QMenu* makeItemMenu(const SavedStorageItem& item);
    // Shows the menu of the selected row below it.
    void showSelectedItemMenu();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void rebuildRows();
    void reloadIfVisible();
    void openSelected();
    void beginPasswordChange(const SavedStorageItem& item);
    StorageLibraryModel::MountState mountState(const SavedStorageItem& item) const;
    std::optional<SavedStorageItem> selectedItem() const;

    StorageLibraryModel& model_;
    std::unique_ptr<Services> services_;
    QStackedWidget* pages_;
    QListView* list_;
    QStandardItemModel* rows_;
    QWidget* emptyPage_;
    QWidget* errorDivider_;
    QLabel* error_;
    QToolButton* add_;
    QToolButton* remove_;
    QProgressBar* progress_;
    QPointer<QDialog> sheet_;
    std::unique_ptr<ClockTimer> timer_;
    std::vector<SavedStorageItem> shownRows_;
    uint64_t libraryObserver_ = 0;
    uint64_t passwordObserver_ = 0;
    bool syncingSelection_ = false;
};

}  // namespace tessarine
