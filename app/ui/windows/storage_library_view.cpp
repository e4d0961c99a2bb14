/*
 * Shows the saved storages as a list with an add and remove bar, an error line and an empty page,
 * and turns clicks, keys and menus into calls on the library model. The model owns the items, the
 * selection, the error and the working state; `refresh` copies them into the widgets whenever the
 * model or the volume manager announces a change. `shownRows_` is the copy the current row widgets
 * were built from, and row numbers are looked up in it. User selection travels the other way, from
 * the list to the model, with `syncingSelection_` stopping the two from echoing each other.
 * Reloads are prompted by showing or activating the window, a timer and the stores' change
 * observers.
 */
#include "app/ui/windows/storage_library_view.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

#include "app/records/saved_passwords.h"
#include "app/runtime/clock.h"
#include "app/ui/dialogs/middle_elided_label.h"
#include "app/ui/library/saved_storage_library.h"
#include "app/volumes/volume_manager.h"
#include "platform/files/path_names.h"
#include "platform/text/localized_texts.h"

namespace tessarine {
namespace {

// Looks the text up in the "StorageLibrary" translation context; Qt returns the source text itself
// when there is no translation.
QString libraryText(const char* text) { return QApplication::translate("StorageLibrary", text); }
QString volumeText(std::string_view key) { return QString::fromUtf8(localizedVolumeText(key)); }

constexpr int kRowHeight = 52;
// Dynamic property holding a row widget's index. `eventFilter` uses its presence to tell row
// widgets from the other objects it watches.
constexpr char kRowProperty[] = "libraryRow";

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Scales the default label font rather than fixing a size, so captions follow the user's font: 10
// points becomes 8.5.
QLabel* captionLabel(const QString& text) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

// Changes one role on a copy of the widget's palette, leaving its other colours as they were.
void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// The style's standard icon is the fallback for desktops whose icon theme lacks the named one.
QIcon kindIcon(StorageCreationType type) {
    if (type == StorageCreationType::archive) {
        return QIcon::fromTheme(QStringLiteral("package-x-generic"),
                                QApplication::style()->standardIcon(QStyle::SP_FileIcon));
    }
    return QIcon::fromTheme(QStringLiteral("drive-harddisk"),
                            QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));
}

QString actionTitle(StorageLibraryModel::ItemAction action) {
    using Action = StorageLibraryModel::ItemAction;
    switch (action) {
        case Action::locate:
            return libraryText("Locate…");
        case Action::open:
            return libraryText("Open Storage");
        case Action::close:
            return libraryText("Close Storage");
        case Action::changePassword:
            return libraryText("Change Password…");
        case Action::showSource:
            return volumeText("Show Source in Finder");
        case Action::remove:
            return libraryText("Remove from Saved Storages");
    }
    // Reached for a value outside the enumeration; the result is an empty title.
    return {};
}

}  // namespace

StorageLibraryView::StorageLibraryView(StorageLibraryModel& model, std::unique_ptr<Services> services, QWidget* parent)
    : QWidget(parent), model_(model), services_(std::move(services)) {
    setMinimumSize(640, 180);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    pages_ = new QStackedWidget;
    list_ = new QListView;
    list_->setAccessibleName(libraryText("Saved Storages"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Lets the view measure one row and reuse the result, which holds because `rebuildRows` gives
    // all entries the same height hint.
    list_->setUniformItemSizes(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Return, Enter and the menu keys are taken in `eventFilter` before the list handles them
    // itself.
    list_->installEventFilter(this);
    rows_ = new QStandardItemModel(this);
    list_->setModel(rows_);
    pages_->addWidget(list_);

    emptyPage_ = new QWidget;
    auto* empty = new QVBoxLayout(emptyPage_);
    empty->addStretch();
    auto* emptyIcon = new QLabel;
    emptyIcon->setPixmap(kindIcon(StorageCreationType::archive).pixmap(32, 32));
    emptyIcon->setAlignment(Qt::AlignCenter);
    auto* emptyTitle = new QLabel(libraryText("No Saved Storages"));
    QFont titleFont = emptyTitle->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    emptyTitle->setFont(titleFont);
    emptyTitle->setAlignment(Qt::AlignCenter);
    auto* emptyText = new QLabel(libraryText("Add a local Tessarine storage to keep it in this library."));
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    auto* emptyAdd = new QPushButton(libraryText("Add Storage…"));
    connect(emptyAdd, &QPushButton::clicked, this, [this] { model_.add(); });
    empty->addWidget(emptyIcon);
    empty->addWidget(emptyTitle);
    empty->addWidget(emptyText);
    empty->addWidget(emptyAdd, 0, Qt::AlignHCenter);
    empty->addStretch();
    pages_->addWidget(emptyPage_);
    layout->addWidget(pages_, 1);

    errorDivider_ = divider();
    layout->addWidget(errorDivider_);
    error_ = new QLabel;
    error_->setWordWrap(true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    error_->setContentsMargins(12, 8, 12, 8);
    setTextColour(error_, QColor(0xc0, 0x1c, 0x28));
    layout->addWidget(error_);
    layout->addWidget(divider());

    auto* bar = new QWidget;
    bar->setFixedHeight(36);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 0, 12, 0);
    barLayout->setSpacing(8);
    add_ = new QToolButton;
    add_->setText(QStringLiteral("+"));
    add_->setAutoRaise(true);
    add_->setToolTip(libraryText("Add Storage"));
    add_->setAccessibleName(libraryText("Add Storage"));
    add_->setFocusPolicy(Qt::StrongFocus);
    add_->setPopupMode(QToolButton::InstantPopup);
    auto* addMenu = new QMenu(add_);
    addMenu->addAction(libraryText("Add Storage…"), this, [this] { model_.add(); });
    add_->setMenu(addMenu);
    remove_ = new QToolButton;
    remove_->setText(QStringLiteral("−"));
    remove_->setAutoRaise(true);
    remove_->setToolTip(libraryText("Remove from Saved Storages"));
    remove_->setAccessibleName(libraryText("Remove from Saved Storages"));
    remove_->setFocusPolicy(Qt::StrongFocus);
    connect(remove_, &QToolButton::clicked, this, [this] {
        // The selection is optional, so it is tested before being dereferenced, even though
        // `refresh` disables the button when nothing is selected.
        if (model_.selection()) model_.remove(*model_.selection());
    });
    progress_ = new QProgressBar;
    // An equal minimum and maximum make the bar a busy indicator, as the model reports that it is
    // working but not how far it has got.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(60, 10);
    progress_->setAccessibleName(libraryText("Working"));
    barLayout->addWidget(add_);
    barLayout->addWidget(remove_);
    barLayout->addWidget(progress_);
    barLayout->addStretch();
    layout->addWidget(bar);
    // Qt orders tabs only between widgets of the same window, so this follows the layout calls
    // that give them their parents.
    setTabOrder(list_, add_);
    setTabOrder(add_, remove_);

    connect(list_, &QListView::doubleClicked, this, [this](const QModelIndex&) { openSelected(); });
    connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = list_->indexAt(at);
        // A click on blank space gives an invalid index and opens no menu.
        if (!index.isValid() || index.row() >= int(shownRows_.size())) return;
        // Makes the clicked row current first, so the model's selection agrees with the item the
        // menu acts on.
        list_->setCurrentIndex(index);
        makeItemMenu(shownRows_[size_t(index.row())])->popup(list_->viewport()->mapToGlobal(at));
    });
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        // `refresh` is moving the current row to match the model, so there is nothing to write
        // back.
        if (syncingSelection_) return;
        if (current.isValid() && current.row() < int(shownRows_.size()))
            model_.setSelection(shownRows_[size_t(current.row())].id);
    });
    connect(&model_, &StorageLibraryModel::changed, this, &StorageLibraryView::refresh);
    connect(&services_->manager(), &VolumeManager::volumesChanged, this, &StorageLibraryView::refresh);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) reloadIfVisible();
    });

    // Both announce changes on whichever thread made them.
    auto self = std::make_shared<QPointer<StorageLibraryView>>(this);
    // Runs on the announcing thread, where it copies just the shared pointer. The `QPointer`
    // inside is read in the queued call on the application's thread, which is also where the view
    // is destroyed, so the test and the use cannot be split by its destruction.
    auto post = [self] {
        QMetaObject::invokeMethod(
            qApp,
            [self] {
                if (*self) (*self)->model_.reloadForChange();
            },
            Qt::QueuedConnection);
    };
    libraryObserver_ = SavedStorageLibrary::addChangeObserver(post);
    passwordObserver_ = SavedPasswordStore::addChangeObserver(post);
    // Fills the widgets from what the model already holds; the first reload waits for `showEvent`.
    refresh();
}

// Unregistering stops new announcements. A call already queued may still arrive afterwards, and
// finds its `QPointer` cleared.
StorageLibraryView::~StorageLibraryView() {
    SavedStorageLibrary::removeChangeObserver(libraryObserver_);
    SavedPasswordStore::removeChangeObserver(passwordObserver_);
}

void StorageLibraryView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The window is known for certain only once the view is shown. Installing the same filter
    // again on a later show does not make it run twice.
    window()->installEventFilter(this);
    // A show event can arrive while the timer is already running, for instance when the window is
    // restored, and the running one is kept.
    if (!timer_) {
        timer_ = services_->clock().repeating(std::chrono::milliseconds(kRefreshMilliseconds),
                                              [this] { reloadIfVisible(); });
    }
    model_.reload();
}

void StorageLibraryView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stops the periodic reload while the view is hidden; the next show event starts a new timer.
    timer_.reset();
}

// Shared by the timer and the application's activation. A minimized window can still count as
// visible in Qt, hence the second test.
void StorageLibraryView::reloadIfVisible() {
    if (window()->isVisible() && !window()->isMinimized()) model_.reload();
}

// Serves three kinds of watched object: the top-level window, whose activation reloads the model;
// the list, for its keys; and the row widgets, for mouse and context menu events. Returning true
// ends the event there, while anything else goes on to the usual handling.
bool StorageLibraryView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window() && event->type() == QEvent::WindowActivate) model_.reload();
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            openSelected();
            return true;
        }
        // Requires exactly Shift with F10, so Ctrl+Shift+F10 is left to the list.
        if (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier)) {
            showSelectedItemMenu();
            return true;
        }
    }
    const QVariant row = watched->property(kRowProperty);
    // Objects without the property give an invalid variant and drop out here. The bound check
    // covers an index that no longer fits a shorter list.
    if (row.isValid() && row.toInt() < int(shownRows_.size())) {
        const int at = row.toInt();
        // The row widget covers its list item, so the list does not see this press and has to be
        // given focus and current row by hand. The press is not consumed.
        if (event->type() == QEvent::MouseButtonPress) {
            list_->setFocus();
            list_->setCurrentIndex(rows_->index(at, 0));
        } else if (event->type() == QEvent::MouseButtonDblClick) {
            list_->setCurrentIndex(rows_->index(at, 0));
            openSelected();
            return true;
        } else if (event->type() == QEvent::ContextMenu) {
            list_->setCurrentIndex(rows_->index(at, 0));
            makeItemMenu(shownRows_[size_t(at)])->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Returns a copy of the item, looked up by identifier in the model's present items. Empty when
// nothing is selected or the selected item is no longer among them.
std::optional<SavedStorageItem> StorageLibraryView::selectedItem() const {
    if (!model_.selection()) return std::nullopt;
    for (const SavedStorageItem& item : model_.items())
        if (item.id == *model_.selection()) return item;
    return std::nullopt;
}

// Common end of a double click and of Return or Enter; ignored while the model is busy.
void StorageLibraryView::openSelected() {
    if (model_.isWorking()) return;
    if (std::optional<SavedStorageItem> item = selectedItem()) model_.open(*item);
}

void StorageLibraryView::showSelectedItemMenu() {
    const std::optional<SavedStorageItem> item = selectedItem();
    if (!item) return;
    const QModelIndex index = list_->currentIndex();
    const QRect rect = list_->visualRect(index);
    // Opened from the keyboard, so the menu is placed at the row's lower left corner instead of at
    // the pointer.
    makeItemMenu(*item)->popup(list_->viewport()->mapToGlobal(rect.bottomLeft()));
}

// Derived afresh from the volume manager on each call. An item without a location counts as
// unmounted, and a mounted volume takes precedence over an entry in the mounting set.
StorageLibraryModel::MountState StorageLibraryView::mountState(const SavedStorageItem& item) const {
    if (!item.url) return StorageLibraryModel::MountState::unmounted;
    const std::string path = item.url->path();
    if (services_->manager().volumeForContainerPath(path)) return StorageLibraryModel::MountState::mounted;
    const std::set<std::string>& mounting = services_->manager().mounting();
    // The path is tried both as written and normalized, so an entry is found under either
    // spelling.
    if (mounting.contains(path) || mounting.contains(normalizePath(path)))
        return StorageLibraryModel::MountState::mounting;
    return StorageLibraryModel::MountState::unmounted;
}

// Builds a menu for one item from the entries the model offers for its current mount state. The
// caller pops it up without waiting, so the handlers capture copies: a refresh may replace
// `shownRows_` while the menu is open.
QMenu* StorageLibraryView::makeItemMenu(const SavedStorageItem& item) {
    using Action = StorageLibraryModel::ItemAction;
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setAccessibleName(libraryText("Storage Actions"));
    for (const StorageLibraryModel::ItemMenuEntry& entry : model_.itemMenu(item, mountState(item))) {
        if (entry.action == Action::remove) menu->addSeparator();
        QAction* action = menu->addAction(actionTitle(entry.action));
        action->setEnabled(entry.enabled);
        switch (entry.action) {
            case Action::locate:
                connect(action, &QAction::triggered, this, [this, item] { model_.locate(item); });
                break;
            case Action::open:
                connect(action, &QAction::triggered, this, [this, item] { model_.open(item); });
                break;
            case Action::close:
                connect(action, &QAction::triggered, this, [this, item] {
                    if (!item.url) return;
                    // The volume is looked up when the action fires, as it may have been closed
                    // since the menu opened; then nothing happens.
                    if (std::optional<MountedVolume> volume =
                            services_->manager().volumeForContainerPath(item.url->path()))
                        services_->closeStorage(*volume);
                });
                break;
            case Action::changePassword:
                connect(action, &QAction::triggered, this, [this, item] {
                    // The model may call back after the view is gone, so the callback holds a
                    // guarded pointer. It also uses the item passed to it, not the one captured
                    // when the menu was built.
                    QPointer<StorageLibraryView> self(this);
                    model_.withAvailableItem(item, [self](const SavedStorageItem& fresh) {
                        if (self) self->beginPasswordChange(fresh);
                    });
                });
                break;
            case Action::showSource:
                connect(action, &QAction::triggered, this, [this, item] { model_.showSource(item); });
                break;
            case Action::remove:
                connect(action, &QAction::triggered, this, [this, id = item.id] { model_.remove(id); });
                break;
        }
    }
    return menu;
}

void StorageLibraryView::beginPasswordChange(const SavedStorageItem& item) {
    // Checked again here because the storage may have been opened between building the menu and
    // the model's callback.
    if (mountState(item) != StorageLibraryModel::MountState::unmounted) return;
    if (item.storageType == StorageCreationType::archive && !model_.supportsTVA()) return;
    // Allows one sheet at a time, and none when the services cannot supply its content.
    if (sheet_ || !services_->hasPasswordSheet()) return;
    auto* dialog = new QDialog(window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    auto* dialogLayout = new QVBoxLayout(dialog);
    dialogLayout->setContentsMargins(0, 0, 0, 0);
    // The content's finish callback can run after the dialog has closed and deleted itself; the
    // guarded pointer turns that into no action.
    QPointer<QDialog> held(dialog);
    dialogLayout->addWidget(services_->passwordSheet(item, [held] {
        if (held) held->close();
    }));
    sheet_ = dialog;
    dialog->show();
}

// Rebuilds the whole list from the model's items. Row indexes stored in widgets and handlers refer
// to this build of `shownRows_`, so the copy and the entries must be replaced together.
void StorageLibraryView::rebuildRows() {
    shownRows_ = model_.items();
    rows_->clear();
    for (size_t at = 0; at < shownRows_.size(); ++at) {
        const SavedStorageItem& item = shownRows_[at];
        const QString name = QString::fromStdString(item.displayFileName());
        // A missing file takes priority over the password state: an item with a saved password
        // whose file is gone reads "File Not Found".
        const QString status = item.isMissing() ? libraryText("File Not Found")
                                                : (item.hasSavedPassword ? libraryText("Saved Password")
                                                                         : libraryText("No Saved Password"));
        auto* entry = new QStandardItem;
        // Fixes the height alone; the row widget placed over the entry supplies the visible
        // content.
        entry->setSizeHint(QSize(0, kRowHeight));
        // The entry has no display text of its own, so assistive tools get the name and status
        // here, such as "name, Saved Password".
        entry->setData(name + QStringLiteral(", ") + status, Qt::AccessibleTextRole);
        entry->setData(QString::fromStdString(item.displayPath()), Qt::ToolTipRole);
        rows_->appendRow(entry);

        auto* row = new QWidget;
        row->setProperty(kRowProperty, int(at));
        row->installEventFilter(this);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(8, 5, 8, 5);
        rowLayout->setSpacing(12);
        auto* icon = new QLabel;
        icon->setFixedWidth(24);
        icon->setPixmap(kindIcon(item.storageType).pixmap(24, 24, item.isMissing() ? QIcon::Disabled : QIcon::Normal));
        auto* names = new QVBoxLayout;
        names->setSpacing(3);
        auto* title = new QLabel(name);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        auto* path = new MiddleElidedLabel(QString::fromStdString(item.displayPath()), 1);
        setTextColour(path, palette().color(QPalette::PlaceholderText));
        names->addWidget(title);
        names->addWidget(path);
        auto* facts = new QVBoxLayout;
        facts->setSpacing(3);
        auto* kind = captionLabel(QString::fromStdString(displayName(item.storageType)));
        kind->setAlignment(Qt::AlignRight);
        setTextColour(kind, palette().color(QPalette::PlaceholderText));
        auto* state = captionLabel(status);
        state->setAlignment(Qt::AlignRight);
        if (item.isMissing()) {
            // The list's own palette wins over a child's; a style sheet does not.
            state->setStyleSheet(QStringLiteral("color: #c01c28;"));
        } else {
            setTextColour(state, palette().color(QPalette::PlaceholderText));
        }
        facts->addWidget(kind);
        facts->addWidget(state);
        auto* actions = new QToolButton;
        actions->setText(QStringLiteral("⋯"));
        actions->setAutoRaise(true);
        // Keeps keyboard focus on the list when the button is clicked, so its key handling goes on
        // working.
        actions->setFocusPolicy(Qt::NoFocus);
        actions->setAccessibleName(libraryText("Actions for %1").arg(name));
        connect(actions, &QToolButton::clicked, this, [this, actions, at] {
            // The index was captured at build time and is checked against the rows now held before
            // use.
            if (at >= shownRows_.size()) return;
            list_->setCurrentIndex(rows_->index(int(at), 0));
            makeItemMenu(shownRows_[at])->popup(actions->mapToGlobal(QPoint(0, actions->height())));
        });
        // Lets clicks on the icon and labels fall through to the row, where the event filter
        // handles them. The actions button is left out because it needs its own clicks.
        for (QWidget* passive : std::initializer_list<QWidget*>{icon, title, path, kind, state})
            passive->setAttribute(Qt::WA_TransparentForMouseEvents);
        rowLayout->addWidget(icon);
        rowLayout->addLayout(names, 1);
        rowLayout->addLayout(facts);
        rowLayout->addWidget(actions);
        // Needs the entry appended above, since the index would otherwise be invalid. The view
        // takes ownership of the row widget.
        list_->setIndexWidget(rows_->index(int(at), 0), row);
    }
}

// Brings all widgets in line with the model and may be called at any time on the interface thread.
// Rows are rebuilt only when the items differ, so a periodic reload that finds no change leaves
// the row widgets in place.
void StorageLibraryView::refresh() {
    if (model_.items() != shownRows_) rebuildRows();
    // Set around the programmatic selection change, so the `currentChanged` handler does not send
    // it back to the model.
    syncingSelection_ = true;
    int selected = -1;
    for (size_t at = 0; at < shownRows_.size(); ++at)
        if (model_.selection() == shownRows_[at].id) selected = int(at);
    // `clearSelection` leaves the current index in place, which is why the next branch also asks
    // whether anything is selected. With row 2 current but cleared, a model selection of row 2
    // passes the row comparison as equal, and the missing selection is what gets it highlighted
    // again.
    if (selected < 0) {
        list_->selectionModel()->clearSelection();
    } else if (list_->currentIndex().row() != selected || !list_->selectionModel()->hasSelection()) {
        list_->selectionModel()->setCurrentIndex(rows_->index(selected, 0), QItemSelectionModel::ClearAndSelect);
    }
    syncingSelection_ = false;

    const bool working = model_.isWorking();
    // While the model is working an empty list stays on the list page, so the "No Saved Storages"
    // text does not appear before the work is done.
    pages_->setCurrentWidget(shownRows_.empty() && !working ? emptyPage_ : static_cast<QWidget*>(list_));
    const bool hasError = model_.errorMessage().has_value();
    error_->setText(QString::fromStdString(model_.errorMessage().value_or("")));
    error_->setVisible(hasError);
    errorDivider_->setVisible(hasError);
    // Removal needs a selected item and an idle model; the progress bar below follows the same
    // working state.
    remove_->setEnabled(model_.selection().has_value() && !working);
    progress_->setVisible(working);
}

}  // namespace tessarine
