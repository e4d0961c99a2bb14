#pragma once

// The content of the menu-bar popover: the title and storage count, the
// file-system warning while the extension needs attention, one row per
// mounted storage with its actions, the cloud accounts, and the four command
// rows. It redraws whenever the volume manager publishes new volumes or a new
// extension status, and the accounts follow their model, which it refreshes
// each time it comes on screen.

#include <QCoro/QCoroTask>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

#include "app/ui/shell/command_targets.h"
#include "app/ui/shell/popover_presenter.h"

class QLabel;
class QVBoxLayout;

namespace tessarine {

class CloudBrowserModel;
class PopoverActionRow;
class PopoverCloudAccounts;
class VolumeManager;

class MenuBarPopoverView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 390;

    // What the content's rows run. Empty members (and no coordinator)
    // leave their rows and buttons disabled.
    struct Actions {
        // Closes the popover: every command row runs it before its action.
        std::function<void()> closePopover;
        // The interface's eject of one volume; the popover waits for it.
        std::function<QCoro::Task<>(MountedVolume)> eject;
        std::function<void(const MountedVolume&)> openMountPoint;
        WindowCoordinator* windows = nullptr;
        std::function<void()> quit;
    };

    MenuBarPopoverView(VolumeManager& manager, CloudBrowserModel& cloudModel, Actions actions,
                       QWidget* parent = nullptr);

    const PopoverPresenter& presenter() const { return presenter_; }
    // Starts the eject of `volume` unless one from here already runs.
    void eject(const MountedVolume& volume);
    // Gives the keyboard focus to the first row that takes it.
    void focusFirstControl();

    // What is on screen.
    QLabel* countLabel() const { return count_; }
    QLabel* emptyLabel() const { return empty_; }
    // Null while the extension needs no attention.
    PopoverActionRow* fileSystemRow() const;
    const std::vector<PopoverActionRow*>& storageRows() const { return storageRows_; }
    PopoverActionRow* commandRow(PopoverCommand command) const { return commandRows_.at(command); }
    PopoverCloudAccounts* cloudAccounts() const { return cloudAccounts_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildStorages();
    void showFileSystemSection();
    void runCommand(PopoverCommand command);

    VolumeManager& manager_;
    CloudBrowserModel& cloudModel_;
    Actions actions_;
    PopoverPresenter presenter_;
    QLabel* count_ = nullptr;
    QWidget* fileSystemSection_ = nullptr;
    PopoverActionRow* fileSystemRow_ = nullptr;
    QVBoxLayout* storages_ = nullptr;
    QLabel* empty_ = nullptr;
    std::vector<PopoverActionRow*> storageRows_;
    PopoverCloudAccounts* cloudAccounts_ = nullptr;
    std::map<PopoverCommand, PopoverActionRow*> commandRows_;
};

}  // namespace tessarine
