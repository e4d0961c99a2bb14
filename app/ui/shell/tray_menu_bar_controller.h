#pragma once

// The application's tray item and the popover that opens under it. The
// controller decides when the popover is shown and closed, closes it when the
// user clicks elsewhere, and traces every step to the unified log (category
// "popover"), each line ending in the window state. Without a tray host, or
// once the host goes away, the application's main window stands in for both.

#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/cloud/cloud_browser_model.h"
#include "app/ui/shell/command_targets.h"
#include "app/ui/shell/eject_flow_services.h"
#include "app/ui/shell/menu_bar_popover_view.h"
#include "platform/log/unified_log.h"

class QMouseEvent;
class QSystemTrayIcon;
class QTimer;

namespace tessarine {

class AlertPresenter;
class AppCommands;
class MainWindow;
class VolumeManager;

class TrayMenuBarController final : public QObject, public MenuBarController {
    Q_OBJECT

public:
    struct Targets {
        VolumeManager& manager;
        // The eject flow's alerts and process listing.
        AlertPresenter& alerts;
        std::shared_ptr<const MountedStorageProcesses> processes = liveMountedStorageProcesses();
        // None: the rows that open its windows stay disabled.
        WindowCoordinator* windows = nullptr;
        // The application's quit flow; none: "Quit" stays disabled.
        std::function<void()> quit;
        // Empty: the interface's eject flow.
        std::function<QCoro::Task<>(MountedVolume)> eject;
        // Empty: the desktop's file manager opens the folder.
        std::function<void(const std::string& mountPoint)> openMountPoint;
        // Whether a tray host shows the item; empty: asks Qt.
        std::function<bool()> statusButtonAvailable;
    };

    explicit TrayMenuBarController(Targets targets, QObject* parent = nullptr);
    ~TrayMenuBarController() override;

    void start() override;
    void show() override;
    void close() override;
    std::string stateDescription() const override;

    // Shows the popover under `anchor` (the tray item's place on the screen),
    // or at the pointer when the host tells no place.
    void present(const QRect& anchor);
    // The tray item's primary click.
    void togglePopover();
    // The menu commands: the tray item's secondary-click menu and the main
    // window's menu bar.
    void setCommands(AppCommands& commands);
    // Looks whether the tray host is still there; when it went away, the main
    // window replaces the icon. Runs every few seconds once started.
    void checkTrayHost();

    // The cloud accounts of the popover and the main window; refreshed on
    // every show.
    CloudBrowserModel& cloudModel() { return cloudModel_; }
    // Null until start().
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    QWidget* popover() const { return popover_.get(); }
    MenuBarPopoverView* popoverView() const { return popoverView_; }
    // The window standing in for the popover without a tray host; null until needed.
    MainWindow* fallbackWindow() const { return fallbackWindow_.get(); }
    QMenu* contextMenu() const { return contextMenu_.get(); }
    bool outsideClickMonitorInstalled() const { return outsideClickMonitor_ != nullptr; }

    static constexpr const char* kLogSubsystem = "com.ombrix.tessarinemount";
    static constexpr const char* kLogCategory = "popover";
    static constexpr int kTrayHostCheckMilliseconds = 2000;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class OutsideClickMonitor;

    // `what`, then "; " and the state description unless `withState` is false.
    void trace(LogLevel level, std::string_view what, bool withState = true) const;
    MenuBarPopoverView::Actions popoverActions();
    void showFallbackWindow();
    void refreshStatusItemIcon();
    void popoverWillShow();
    void popoverDidShow();
    void popoverWillClose(std::string_view userInfo);
    void popoverDidClose(std::string_view userInfo);
    void installOutsideClickMonitor();
    void removeOutsideClickMonitor();
    // True when the press was taken: the popover stays up unless this closed it.
    bool handleOutsideClick(const QMouseEvent& event);
    bool isStatusItemClick(QPoint globalPosition) const;

    Targets targets_;
    // Before the windows that show it, which go first.
    CloudBrowserModel cloudModel_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<QWidget> popover_;
    MenuBarPopoverView* popoverView_ = nullptr;
    std::unique_ptr<MainWindow> fallbackWindow_;
    // A child of the controller; present exactly while the popover is shown.
    OutsideClickMonitor* outsideClickMonitor_ = nullptr;
    std::unique_ptr<QMenu> contextMenu_;
    AppCommands* commands_ = nullptr;
    QTimer* trayHostTimer_ = nullptr;
    // What the last look at the tray host found.
    bool trayHostSeen_ = false;
    // Between will-close and did-close.
    bool closing_ = false;
    // Stops the eject flows started from here when the controller goes.
    std::stop_source stop_;
};

}  // namespace tessarine
