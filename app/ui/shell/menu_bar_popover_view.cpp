/*
 * Builds the popover's content from top to bottom: title and count, the file-system section, the
 * storages, the cloud accounts and the commands. The fixed parts are made once in the constructor,
 * while the storage rows are thrown away and remade whenever the manager reports a change or an
 * eject begins or ends. Rows get their behaviour as callbacks, and a callback stays empty when the
 * coordinator or the action behind it is absent. Ejects run in a task owned by the view, with the
 * presenter remembering which volumes are busy between rebuilds.
 */
#include "app/ui/shell/menu_bar_popover_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/cloud/cloud_browser_model.h"
#include "app/runtime/owned_task.h"
#include "app/ui/shell/coordinated_windows.h"
#include "app/ui/shell/popover_action_row.h"
#include "app/ui/shell/popover_cloud_accounts.h"
#include "app/volumes/volume_manager.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {
namespace {

// Labels draw their text in the WindowText colour, so putting the placeholder colour there dims
// them. The change applies to a copy of the palette that is then set on this widget.
void useSecondaryColor(QWidget& widget) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget.setPalette(palette);
}

QFrame* makeDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* makeSectionHeader(const QString& title, QWidget* parent) {
    auto* header = new QLabel(title, parent);
    QFont font = header->font();
    font.setPixelSize(10);
    font.setWeight(QFont::Medium);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    header->setFont(font);
    header->setContentsMargins(8, 11, 8, 4);
    header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    useSecondaryColor(*header);
    return header;
}

}  // namespace

// The manager and the cloud model are kept by reference and must outlive the view.
MenuBarPopoverView::MenuBarPopoverView(VolumeManager& manager, CloudBrowserModel& cloudModel, Actions actions,
                                       QWidget* parent)
    : QWidget(parent), manager_(manager), cloudModel_(cloudModel), actions_(std::move(actions)) {
    setFixedWidth(kWidth);
    // A fixed policy in both directions makes the size hint binding, so the height follows the
    // rows while the width stays at kWidth.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 13, 16, 13);
    auto* title = new QLabel(PopoverPresenter::title(), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(14);
    titleFont.setWeight(QFont::Medium);
    title->setFont(titleFont);
    header->addWidget(title, 0, Qt::AlignBaseline);
    header->addStretch(1);
    count_ = new QLabel(this);
    QFont countFont = count_->font();
    countFont.setPixelSize(11);
    count_->setFont(countFont);
    // The width is that of the detail column in the rows, and it stays the same however long the
    // count text is.
    count_->setFixedWidth(PopoverActionRow::kDetailWidth);
    count_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    useSecondaryColor(*count_);
    header->addWidget(count_, 0, Qt::AlignBaseline);
    layout->addLayout(header);
    layout->addWidget(makeDivider(this));

    auto* area = new QVBoxLayout;
    area->setContentsMargins(8, 0, 8, 7);
    area->setSpacing(0);
    fileSystemSection_ = new QWidget(this);
    auto* fileSystem = new QVBoxLayout(fileSystemSection_);
    fileSystem->setContentsMargins(0, 0, 0, 0);
    fileSystem->setSpacing(0);
    fileSystem->addWidget(makeSectionHeader(PopoverPresenter::fileSystemSectionTitle(), fileSystemSection_));
    // No system pane for file-system modules here: the application's settings stand in.
    WindowCoordinator* windows = actions_.windows;
    PopoverActionRow::Actions openSettings;
    if (windows) openSettings.action = [windows] { showSettingsWindow(*windows); };
    fileSystemRow_ = new PopoverActionRow(PopoverPresenter::fileSystemRow(), openSettings, fileSystemSection_);
    fileSystem->addWidget(fileSystemRow_);
    area->addWidget(fileSystemSection_);
    area->addWidget(makeSectionHeader(PopoverPresenter::storagesSectionTitle(), this));
    // The storage rows have a layout of their own, so a rebuild appends to it without disturbing
    // the widgets around it.
    storages_ = new QVBoxLayout;
    storages_->setSpacing(0);
    area->addLayout(storages_);
    empty_ = new QLabel(PopoverPresenter::noStoragesText(), this);
    QFont emptyFont = empty_->font();
    emptyFont.setPixelSize(13);
    empty_->setFont(emptyFont);
    empty_->setContentsMargins(16, 0, 16, 0);
    empty_->setFixedHeight(PopoverActionRow::kHeight);
    empty_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    useSecondaryColor(*empty_);
    area->addWidget(empty_);
    layout->addLayout(area);
    layout->addWidget(makeDivider(this));

    auto* commands = new QVBoxLayout;
    commands->setContentsMargins(8, 7, 8, 7);
    commands->setSpacing(0);
    for (const PopoverCommandRow& command : PopoverPresenter::commandRows()) {
        PopoverActionRow::Actions run;
        // Quit needs only its own callback, the other commands need the coordinator, and New
        // Storage also needs a build that allows container changes. With a quit callback but no
        // coordinator, Quit is the only row that gets an action.
        const bool available = command.command == PopoverCommand::quit
                                   ? static_cast<bool>(actions_.quit)
                                   : windows && (command.command != PopoverCommand::newStorage ||
                                                 StorageBuildPolicy::allowsContainerMutations());
        // The command is copied into the lambda because the loop variable is a reference that ends
        // with the iteration.
        if (available) run.action = [this, which = command.command] { runCommand(which); };
        auto* row = new PopoverActionRow(command.row, run, this);
        commands->addWidget(row);
        commandRows_[command.command] = row;
    }
    layout->addLayout(commands);

    // Below the storages on screen, after the commands for the keyboard: the
    // window's first control stays "Open Storage…". An account's sign-in and
    // removal ask in windows of their own, so the popover goes first.
    PopoverCloudAccounts::Perform perform;
    if (windows) {
        perform = [this, windows](CloudAccountAction action, CloudProviderKind provider) {
            if (actions_.closePopover) actions_.closePopover();
            windows->performCloudAccountAction(action, provider);
        };
    }
    cloudAccounts_ = new PopoverCloudAccounts(cloudModel_, std::move(perform), this);
    area->addWidget(cloudAccounts_);

    connect(&manager_, &VolumeManager::volumesChanged, this, &MenuBarPopoverView::rebuildStorages);
    connect(&manager_, &VolumeManager::extensionStatusChanged, this, &MenuBarPopoverView::showFileSystemSection);
    // The signals report later changes only, so the present state has to be drawn once by hand.
    showFileSystemSection();
    rebuildStorages();
}

void MenuBarPopoverView::showEvent(QShowEvent* event) {
    // Accounts are refreshed each time the view is shown, not when it is built.
    cloudModel_.refresh();
    QWidget::showEvent(event);
}

PopoverActionRow* MenuBarPopoverView::fileSystemRow() const {
    // isVisibleTo asks whether the section would show if this view did, so the answer is also
    // right while the popover is closed.
    return fileSystemSection_->isVisibleTo(this) ? fileSystemRow_ : nullptr;
}

void MenuBarPopoverView::showFileSystemSection() {
    fileSystemSection_->setVisible(PopoverPresenter::fileSystemNeedsAttention(manager_.extensionStatus()));
}

void MenuBarPopoverView::rebuildStorages() {
    // The clicked button may be among the old rows: they go once its signal is done.
    for (PopoverActionRow* row : storageRows_) {
        // deleteLater waits for the event loop, so until then the old row is hidden and detached.
        // That keeps it from taking up space beside the new rows or being found by
        // focusFirstControl.
        row->hide();
        row->setParent(nullptr);
        row->deleteLater();
    }
    storageRows_.clear();
    const std::vector<MountedVolume>& volumes = manager_.volumes();
    count_->setText(PopoverPresenter::storageCountText(volumes.size()));
    empty_->setVisible(volumes.empty());
    WindowCoordinator* windows = actions_.windows;
    for (const MountedVolume& volume : volumes) {
        const PopoverRow row = presenter_.storageRow(volume);
        PopoverActionRow::Actions run;
        if (actions_.openMountPoint && !volume.mountPoint.empty()) {
            // The volume is copied into each callback, since the manager's list may have changed
            // by the time the row is clicked.
            run.action = [open = actions_.openMountPoint, volume] { open(volume); };
        }
        if (windows) {
            if (!row.moreActionTitle.isEmpty())
                run.moreAction = [windows, volume] { windows->addToSavedStorages(volume); };
            run.infoAction = [windows, volume] { windows->showProperties(volume); };
        }
        if (actions_.eject) run.ejectAction = [this, volume] { eject(volume); };
        auto* widget = new PopoverActionRow(row, run, this);
        storages_->addWidget(widget);
        storageRows_.push_back(widget);
    }
}

void MenuBarPopoverView::eject(const MountedVolume& volume) {
    // When beginEject returns false nothing starts. Each true must be matched by endEject, which
    // the task below calls, or the volume would stay marked as busy.
    if (!actions_.eject || !presenter_.beginEject(volume.key())) return;
    // Redraws at once, so the row shows the busy state before the eject has got anywhere.
    rebuildStorages();
    // The volume and the eject callback are captured by value, so the eject itself does not depend
    // on the view still being there.
    startOwnedTask(this, [volume, eject = actions_.eject](TaskOwner<MenuBarPopoverView> view) -> QCoro::Task<> {
        // The flow shows its own alerts; whatever its outcome, the row is
        // no longer busy.
        try {
            // An exception is swallowed here because it would otherwise skip endEject and the
            // rebuild.
            co_await eject(volume);
        } catch (...) {
        }
        // The view may have been destroyed while the eject was awaited, so this check must come
        // before any use of it.
        if (!view.alive()) co_return;
        view->presenter_.endEject(volume.key());
        view->rebuildStorages();
    });
}

void MenuBarPopoverView::runCommand(PopoverCommand command) {
    // The popover closes before the command opens a window. Members are still used afterwards, so
    // the callback may hide this view but must not delete it.
    if (actions_.closePopover) actions_.closePopover();
    WindowCoordinator* windows = actions_.windows;
    switch (command) {
        case PopoverCommand::openStorage:
            // The view is the task's owner, so destroying it ends the open-panel task.
            if (windows) chooseStorageToMount(*windows, manager_, *this);
            break;
        case PopoverCommand::newStorage:
            if (windows) windows->showNewStorage();
            break;
        case PopoverCommand::settings:
            if (windows) showSettingsWindow(*windows);
            break;
        case PopoverCommand::quit:
            if (actions_.quit) actions_.quit();
            break;
    }
}

void MenuBarPopoverView::focusFirstControl() {
    // The focus chain is a ring through the whole window, so the walk ends when it comes back to
    // this view and skips widgets outside it. If the chain holds an outside button, a disabled row
    // and then an enabled row, the enabled row gets the focus.
    for (QWidget* at = nextInFocusChain(); at && at != this; at = at->nextInFocusChain()) {
        if (!isAncestorOf(at) || !at->isEnabled() || !at->isVisibleTo(this)) continue;
        // This tests the Tab bit: StrongFocus contains it and passes, while ClickFocus does not
        // and is skipped.
        if (!(at->focusPolicy() & Qt::TabFocus)) continue;
        at->setFocus(Qt::TabFocusReason);
        return;
    }
}

}  // namespace tessarine
