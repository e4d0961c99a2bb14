#pragma once

// The application's window where no tray shows its item: the menu bar with
// every menu command over the popover's content. Closing it runs the quit
// flow, so nothing stays mounted without a window to eject it from.

#include <QMainWindow>

#include <functional>

#include "app/ui/shell/menu_bar_popover_view.h"

namespace tessarine {

class AppCommands;
class VolumeManager;

class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    // `actions.quit` runs on close; none: closing only hides the window.
    MainWindow(VolumeManager& manager, CloudBrowserModel& cloudModel, MenuBarPopoverView::Actions actions,
               QWidget* parent = nullptr);

    // The menu bar's menus, from the application's command set.
    void setCommands(AppCommands& commands);
    MenuBarPopoverView* content() const { return content_; }
    // Shows the window in front with the keyboard focus on its first row.
    void present();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    MenuBarPopoverView* content_ = nullptr;
    std::function<void()> quit_;
    bool populated_ = false;
};

}  // namespace tessarine
