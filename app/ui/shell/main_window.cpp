#include "app/ui/shell/main_window.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QVBoxLayout>

#include "app/ui/shell/app_commands.h"
#include "app/ui/shell/popover_presenter.h"

namespace tessarine {

MainWindow::MainWindow(VolumeManager& manager, CloudBrowserModel& cloudModel, MenuBarPopoverView::Actions actions,
                       QWidget* parent)
    : QMainWindow(parent), quit_(actions.quit) {
    setWindowTitle(PopoverPresenter::title());
    setObjectName(QStringLiteral("MainWindow"));
    setAccessibleName(PopoverPresenter::title());
    // The window's rows do what the popover's do, and none closes the window.
    actions.closePopover = [] {};
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    content_ = new MenuBarPopoverView(manager, cloudModel, std::move(actions), central);
    layout->addWidget(content_);
    layout->addStretch(1);
    setCentralWidget(central);
    // The menu bar stays on even where the desktop would take it elsewhere.
    menuBar()->setNativeMenuBar(false);
    layout->setSizeConstraint(QLayout::SetMinimumSize);
}

void MainWindow::setCommands(AppCommands& commands) {
    if (populated_) return;
    populated_ = true;
    commands.populate(*menuBar());
}

void MainWindow::present() {
    show();
    raise();
    activateWindow();
    content_->focusFirstControl();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!quit_) {
        QMainWindow::closeEvent(event);
        return;
    }
    // The quit flow ends the application, or keeps it (and this window) when
    // the user cancels or a storage stays busy.
    event->ignore();
    quit_();
}

}  // namespace tessarine
