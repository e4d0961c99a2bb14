#include "app/ui/shell/tray_menu_bar_controller.h"

#include <algorithm>

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include "app/runtime/owned_task.h"
#include "app/ui/shell/app_commands.h"
#include "app/ui/shell/eject_flow.h"
#include "app/ui/shell/main_window.h"
#include "app/ui/shell/status_item_icon.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {
namespace {

const char* booleanText(bool value) { return value ? "true" : "false"; }

// Where a popover of `size` goes: centred under the anchor (above it when the
// tray sits at the bottom of the screen), or at the pointer; inside the screen.
QPoint popoverPosition(const QRect& anchor, const QSize& size) {
    const bool anchored = anchor.isValid() && !anchor.isEmpty();
    const QPoint reference = anchored ? anchor.center() : QCursor::pos();
    QPoint position(reference.x() - size.width() / 2, anchored ? anchor.bottom() + 1 : reference.y());
    QScreen* screen = QGuiApplication::screenAt(reference);
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return position;
    const QRect available = screen->availableGeometry();
    if (position.y() + size.height() > available.bottom()) {
        position.setY((anchored ? anchor.top() : reference.y()) - size.height());
    }
    position.setX(
        std::clamp(position.x(), available.left(), std::max(available.left(), available.right() - size.width())));
    position.setY(
        std::clamp(position.y(), available.top(), std::max(available.top(), available.bottom() - size.height())));
    return position;
}

}  // namespace

// Watches the popover's mouse presses while it is shown. Qt delivers every
// press to an open popup, those outside the application included, so this
// sees what a global monitor of the desktop would.
class TrayMenuBarController::OutsideClickMonitor final : public QObject {
public:
    OutsideClickMonitor(TrayMenuBarController& controller, QWidget& popover)
        : QObject(&controller), controller_(&controller), popover_(&popover) {
        popover.installEventFilter(this);
    }
    ~OutsideClickMonitor() override { detach(); }

    void detach() {
        if (popover_) popover_->removeEventFilter(this);
        popover_.clear();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress || !controller_ || !popover_) return false;
        return controller_->handleOutsideClick(static_cast<const QMouseEvent&>(*event));
    }

private:
    QPointer<TrayMenuBarController> controller_;
    QPointer<QWidget> popover_;
};

TrayMenuBarController::TrayMenuBarController(Targets targets, QObject* parent)
    : QObject(parent), targets_(std::move(targets)) {
    if (!targets_.eject) {
        VolumeManager* manager = &targets_.manager;
        AlertPresenter* alerts = &targets_.alerts;
        targets_.eject = [manager, alerts, processes = targets_.processes,
                          stop = stop_.get_token()](MountedVolume volume) {
            return ejectVolume(std::move(volume), *manager, EjectFlowServices{*alerts, processes, stop});
        };
    }
    if (!targets_.openMountPoint) {
        targets_.openMountPoint = [](const std::string& mountPoint) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(mountPoint) + QLatin1Char('/')));
        };
    }
    if (!targets_.statusButtonAvailable) targets_.statusButtonAvailable = &QSystemTrayIcon::isSystemTrayAvailable;
}

TrayMenuBarController::~TrayMenuBarController() {
    stop_.request_stop();
    // The popover's last hide must not reach a controller half gone.
    if (popover_) popover_->removeEventFilter(this);
    delete outsideClickMonitor_;
    outsideClickMonitor_ = nullptr;
}

std::string TrayMenuBarController::stateDescription() const {
    const bool active = QGuiApplication::applicationState() == Qt::ApplicationActive;
    const bool shown = popover_ && popover_->isVisible();
    const QWindow* window = popover_ ? popover_->windowHandle() : nullptr;
    const bool windowVisible = window && window->isVisible();
    const bool windowKey = window && window->isActive();
    return std::string("active=") + booleanText(active) + " shown=" + booleanText(shown) +
           " windowVisible=" + booleanText(windowVisible) + " windowKey=" + booleanText(windowKey);
}

void TrayMenuBarController::trace(LogLevel level, std::string_view what, bool withState) const {
    std::string line(what);
    if (withState) line += "; " + stateDescription();
    unifiedLog(kLogSubsystem, kLogCategory, level, line);
}

MenuBarPopoverView::Actions TrayMenuBarController::popoverActions() {
    MenuBarPopoverView::Actions actions;
    actions.closePopover = [this] { close(); };
    actions.eject = targets_.eject;
    actions.openMountPoint = [open = targets_.openMountPoint](const MountedVolume& volume) { open(volume.mountPoint); };
    actions.windows = targets_.windows;
    actions.quit = targets_.quit;
    return actions;
}

void TrayMenuBarController::start() {
    if (statusItem_) {
        trace(LogLevel::debug, "start skipped; status item already exists");
        return;
    }
    trace(LogLevel::info, "creating status item and transient popover");
    // Qt keeps an item without a host until one appears.
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    refreshStatusItemIcon();
    statusItem_->setToolTip(PopoverPresenter::title());
    if (contextMenu_) statusItem_->setContextMenu(contextMenu_.get());
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePopover();
    });
    statusItem_->show();

    popover_ = std::make_unique<QWidget>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(popover_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    popoverView_ = new MenuBarPopoverView(targets_.manager, cloudModel_, popoverActions(), popover_.get());
    layout->addWidget(popoverView_);
    popover_->installEventFilter(this);
    trace(LogLevel::info, "popover configured; behavior=transient");

    // Qt tells no host's leaving: it is looked for.
    trayHostSeen_ = targets_.statusButtonAvailable();
    trayHostTimer_ = new QTimer(this);
    connect(trayHostTimer_, &QTimer::timeout, this, &TrayMenuBarController::checkTrayHost);
    trayHostTimer_->start(kTrayHostCheckMilliseconds);
    // Without a host from the start the window is the application's face,
    // whatever the launch opens first.
    if (!trayHostSeen_) showFallbackWindow();
}

void TrayMenuBarController::setCommands(AppCommands& commands) {
    commands_ = &commands;
    contextMenu_ = std::make_unique<QMenu>();
    commands.populateTrayMenu(*contextMenu_);
    if (statusItem_) statusItem_->setContextMenu(contextMenu_.get());
    if (fallbackWindow_) fallbackWindow_->setCommands(commands);
}

void TrayMenuBarController::checkTrayHost() {
    const bool available = targets_.statusButtonAvailable();
    const bool left = trayHostSeen_ && !available;
    trayHostSeen_ = available;
    if (!left) return;
    trace(LogLevel::error, "tray host went away; showing the main window", false);
    if (popover_ && popover_->isVisible()) close();
    showFallbackWindow();
}

void TrayMenuBarController::refreshStatusItemIcon() {
    if (statusItem_) statusItem_->setIcon(trayIcon(QApplication::palette()));
}

void TrayMenuBarController::show() {
    trace(LogLevel::info, "show requested");
    start();
    cloudModel_.refresh();
    VolumeManager* manager = &targets_.manager;
    startOwnedTask(this, [manager](TaskOwner<TrayMenuBarController>) -> QCoro::Task<> {
        co_await manager->refreshExtensionStatus();
    });
    if (!targets_.statusButtonAvailable()) {
        trace(LogLevel::error, "show aborted because status button is missing", false);
        // Without a tray the user still sees what is mounted, in a window.
        showFallbackWindow();
        return;
    }
    present(statusItem_->geometry());
}

void TrayMenuBarController::showFallbackWindow() {
    if (!fallbackWindow_) {
        fallbackWindow_ = std::make_unique<MainWindow>(targets_.manager, cloudModel_, popoverActions());
        if (commands_) fallbackWindow_->setCommands(*commands_);
    }
    fallbackWindow_->present();
}

void TrayMenuBarController::present(const QRect& anchor) {
    if (!popover_) start();
    if (popover_->isVisible()) {
        trace(LogLevel::info, "presentation skipped because popover is already shown");
        return;
    }
    trace(LogLevel::info, "calling popover.show");
    popover_->adjustSize();
    popover_->move(popoverPosition(anchor, popover_->size()));
    popover_->show();
    // The keyboard goes to the popover, so Escape closes it and nothing behind.
    popover_->activateWindow();
    popoverView_->focusFirstControl();
    if (popover_->isVisible()) popoverDidShow();
    trace(LogLevel::info, "popover.show returned");
}

void TrayMenuBarController::close() {
    trace(LogLevel::info, "explicit close requested");
    if (popover_) popover_->close();
    trace(LogLevel::info, "explicit close returned");
}

void TrayMenuBarController::togglePopover() {
    trace(LogLevel::info, "status-item toggle");
    if (popover_ && popover_->isVisible()) {
        close();
    } else {
        show();
    }
}

bool TrayMenuBarController::eventFilter(QObject* watched, QEvent* event) {
    if (popover_ && watched == popover_.get()) {
        switch (event->type()) {
            case QEvent::Show:
                if (!event->spontaneous()) popoverWillShow();
                break;
            case QEvent::Close:
                if (popover_->isVisible() && !closing_) popoverWillClose("{event=Close}");
                break;
            case QEvent::Hide:
                if (event->spontaneous()) break;
                if (!closing_) popoverWillClose("{event=Hide}");
                popoverDidClose("{event=Hide}");
                break;
            case QEvent::PaletteChange:
                // No template images here: the drawn icon follows the palette.
                refreshStatusItemIcon();
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void TrayMenuBarController::popoverWillShow() { trace(LogLevel::info, "delegate popoverWillShow"); }

void TrayMenuBarController::popoverDidShow() {
    trace(LogLevel::info, "delegate popoverDidShow");
    installOutsideClickMonitor();
}

void TrayMenuBarController::popoverWillClose(std::string_view userInfo) {
    closing_ = true;
    trace(LogLevel::info, "delegate popoverWillClose; userInfo=" + std::string(userInfo));
}

void TrayMenuBarController::popoverDidClose(std::string_view userInfo) {
    closing_ = false;
    trace(LogLevel::info, "delegate popoverDidClose; userInfo=" + std::string(userInfo));
    removeOutsideClickMonitor();
}

void TrayMenuBarController::installOutsideClickMonitor() {
    if (outsideClickMonitor_) {
        trace(LogLevel::debug, "outside-click monitor already installed", false);
        return;
    }
    outsideClickMonitor_ = new OutsideClickMonitor(*this, *popover_);
    trace(LogLevel::info, "outside-click monitor installed", false);
}

void TrayMenuBarController::removeOutsideClickMonitor() {
    if (!outsideClickMonitor_) return;
    // The monitor may be the one whose press closed the popover: it goes
    // once that press is handled, and sees nothing more.
    outsideClickMonitor_->detach();
    outsideClickMonitor_->deleteLater();
    outsideClickMonitor_ = nullptr;
    trace(LogLevel::info, "outside-click monitor removed", false);
}

bool TrayMenuBarController::handleOutsideClick(const QMouseEvent& event) {
    if (!popover_ || !popover_->isVisible()) return false;
    const QPoint global = event.globalPosition().toPoint();
    // Presses inside are the content's own.
    if (popover_->rect().contains(popover_->mapFromGlobal(global))) return false;
    if (isStatusItemClick(global)) {
        trace(LogLevel::debug, "outside-click monitor ignored status-item click", false);
        // The open popup holds the pointer, so the tray never sees this
        // click: it is the item's toggle.
        togglePopover();
        return true;
    }
    trace(LogLevel::info,
          "outside-click monitor closing popover; type=" + std::to_string(static_cast<unsigned long>(event.type())));
    close();
    return true;
}

bool TrayMenuBarController::isStatusItemClick(QPoint globalPosition) const {
    if (!statusItem_) return false;
    const QRect geometry = statusItem_->geometry();
    return geometry.isValid() && geometry.contains(globalPosition);
}

}  // namespace tessarine
