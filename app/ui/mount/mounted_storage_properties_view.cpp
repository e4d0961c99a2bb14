/*
 * Builds the widgets of the properties window once and fills them from the model. The constructor
 * lays out the details, the open files and the actions; from then on the changed signal runs
 * render, which updates the kept labels and rebuilds the process list. Showing the view starts the
 * model's monitor, and hiding or destroying the view requests its stop. The buttons do not update
 * the widgets themselves: they start model operations, whose results come back through the same
 * signal.
 */
#include "app/ui/mount/mounted_storage_properties_view.h"

#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/mount/mounted_storage_properties_model.h"
#include "app/volumes/volume_texts.h"

namespace tessarine {
namespace {

QString propertiesText(std::string_view key) { return QString::fromUtf8(localizedVolumeText(key)); }

// An unknown figure gets its own text, so it is not mistaken for 0 bytes.
QString byteCountText(const std::optional<uint64_t>& bytes) {
    return bytes ? QString::fromStdString(formattedByteCount(*bytes)) : QStringLiteral("Unavailable");
}

// Created without a parent: the layout it is added to hands it to the widget that layout manages,
// which then owns it. The other helpers below rely on the same.
QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Text in the secondary style: the palette's placeholder colour.
void makeSecondary(QLabel* label) {
    // Works on a copy, so the colour changes for this label alone.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

// Expects a font sized in points; a 13-point font becomes 11.05 points.
void makeCaption(QLabel* label) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
}

QLabel* wrappingLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    return label;
}

QLabel* selectableLabel(const QString& text) {
    QLabel* label = wrappingLabel(text);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QProgressBar* smallProgressIndicator() {
    auto* indicator = new QProgressBar;
    // An empty range makes Qt show a busy indicator instead of a percentage.
    indicator->setRange(0, 0);
    indicator->setTextVisible(false);
    indicator->setFixedSize(48, 10);
    indicator->setAccessibleName(QStringLiteral("Checking open files"));
    return indicator;
}

QPushButton* actionButton(const QString& title) {
    auto* button = new QPushButton(title);
    button->setAccessibleName(title);
    // Push buttons inside a QDialog are auto-default unless told otherwise, and Enter could then
    // press one. Clearing both flags leaves Enter no default button among these actions.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

}  // namespace

MountedStoragePropertiesView::MountedStoragePropertiesView(MountedStoragePropertiesModel& model,
                                                           AlertPresenter& presenter, QWidget* parent)
    : QWidget(parent), model_(&model), presenter_(presenter) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    buildDetails(column);
    column->addWidget(divider());
    buildOpenFiles(column);
    error_ = wrappingLabel({});
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    error_->setPalette(red);
    error_->setContentsMargins(12, 0, 12, 8);
    column->addWidget(error_);
    column->addWidget(divider());
    buildActions(column);

    // With the view as the receiver, Qt drops this connection when the view is destroyed.
    connect(&model, &MountedStoragePropertiesModel::changed, this, &MountedStoragePropertiesView::render);
    // The signal only reports later changes, so the first fill is done by hand. It must follow the
    // three build calls, because render uses the password label, the refresh controls and the
    // action buttons without null checks.
    render();
}

// A widget being destroyed no longer reaches this class's hideEvent, so the stop is requested here
// too. The monitor notices it at its next check.
MountedStoragePropertiesView::~MountedStoragePropertiesView() {
    if (monitorStop_) monitorStop_->request_stop();
}

// Decides once which rows exist. The label pointers of rows left out stay null, and render takes
// that as the sign to skip them.
void MountedStoragePropertiesView::buildDetails(QVBoxLayout* column) {
    const MountedStoragePropertiesModel& model = *model_;
    const MountedVolume& volume = model.volume();
    auto* details = new QWidget;
    auto* grid = new QGridLayout(details);
    grid->setVerticalSpacing(12);
    grid->setColumnStretch(1, 1);
    int row = 0;
    // A value fills its column, so that a long one wraps to the column's
    // width and keeps the height that takes.
    const auto addRow = [grid, &row](const QString& title, QWidget* value) {
        grid->addWidget(new QLabel(title), row, 0, Qt::AlignLeft | Qt::AlignTop);
        // Only a plain label is aligned here. The mount point row passes a container, which the
        // cast rejects; its labels were already aligned by valueLabel.
        if (auto* label = qobject_cast<QLabel*>(value)) label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        grid->addWidget(value, row, 1);
        ++row;
    };
    const auto valueLabel = [](const QString& text) {
        QLabel* label = selectableLabel(text);
        label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        return label;
    };
    addRow(QStringLiteral("Type"), new QLabel(QString::fromStdString(model.storageType())));
    addRow(QStringLiteral("Source"), valueLabel(QString::fromStdString(model.sourceDescription())));
    auto* points = new QWidget;
    auto* pointList = new QVBoxLayout(points);
    pointList->setContentsMargins(0, 0, 0, 0);
    pointList->setSpacing(4);
    // One selectable line per mount point, all within a single grid row.
    for (const std::string& point : mountPoints(volume))
        pointList->addWidget(valueLabel(QString::fromStdString(point)));
    addRow(QStringLiteral("Mount point"), points);
    // Without a native session encryption_ stays null and neither of these rows appears.
    if (volume.nativeSessionID) {
        addRow(QStringLiteral("File system"), new QLabel(QString::fromStdString(fileSystemDescription(volume))));
        encryption_ = new QLabel;
        addRow(QStringLiteral("Encryption"), encryption_);
    }
    addRow(QStringLiteral("Handler"), new QLabel(volume.nativeSessionID ? propertiesText("Native macOS file system")
                                                                        : QStringLiteral("Tessarine file system")));
    addRow(QStringLiteral("Access"),
           new QLabel(volume.readOnly ? QStringLiteral("Read only") : QStringLiteral("Read and write")));
    // Matches what the snapshot loader measures: a file size for a local archive, used and free
    // space for a storage that is not an archive.
    if (model.isArchive()) {
        fileSize_ = new QLabel;
        addRow(QStringLiteral("File size"), fileSize_);
    } else {
        usedSpace_ = new QLabel;
        addRow(QStringLiteral("Used space"), usedSpace_);
        freeSpace_ = new QLabel;
        addRow(QStringLiteral("Free space"), freeSpace_);
    }
    // The loader measures space at volume.mountPoint alone and does not add up the inner volumes.
    if (volume.nativeVolumes.size() >= 2) {
        QLabel* note = new QLabel(QStringLiteral("Space figures refer to the first mount point."));
        makeCaption(note);
        makeSecondary(note);
        // Spans both columns, so it bypasses addRow and has to advance the row counter itself;
        // otherwise the next row would land in the same cells.
        grid->addWidget(note, row++, 0, 1, 2, Qt::AlignLeft);
    }
    savedPassword_ = new QLabel;
    addRow(QStringLiteral("Saved password"), savedPassword_);
    column->addWidget(details);
}

void MountedStoragePropertiesView::buildOpenFiles(QVBoxLayout* column) {
    auto* section = new QWidget;
    auto* stack = new QVBoxLayout(section);
    stack->setSpacing(8);
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Applications with Open Files"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    header->addWidget(title);
    header->addStretch(1);
    refreshing_ = smallProgressIndicator();
    header->addWidget(refreshing_);
    refresh_ = new QToolButton;
    refresh_->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh")));
    // An icon theme may lack this icon; the arrow character then keeps the button from being
    // blank.
    if (refresh_->icon().isNull()) refresh_->setText(QStringLiteral("\u21BB"));
    refresh_->setToolTip(QStringLiteral("Refresh"));
    refresh_->setAccessibleName(QStringLiteral("Refresh"));
    // Tool buttons take focus only by Tab by default; this adds focus by click.
    refresh_->setFocusPolicy(Qt::StrongFocus);
    connect(refresh_, &QToolButton::clicked, this, [this] {
        // The model is the task's owner, not the view, and the lambda captures nothing of the
        // view. A press during a running refresh does nothing, as the model ignores it.
        startOwnedTask(model_.data(), [](TaskOwner<MountedStoragePropertiesModel> model) -> QCoro::Task<> {
            co_await model->refresh();
        });
    });
    header->addWidget(refresh_);
    stack->addLayout(header);
    // Stays empty here; renderProcesses replaces its content at each render.
    openFilesBody_ = new QWidget;
    auto* body = new QVBoxLayout(openFilesBody_);
    body->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(openFilesBody_);
    QLabel* footnote = wrappingLabel(
        QStringLiteral("Applications that have loaded the entire contents of a file from this storage into memory "
                       "and then closed the file may not appear in this list."));
    makeCaption(footnote);
    makeSecondary(footnote);
    stack->addWidget(footnote);
    // The section keeps the height of its content; spare window height goes elsewhere in the
    // column.
    section->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(section);
}

void MountedStoragePropertiesView::buildActions(QVBoxLayout* column) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 12, 12, 12);
    // The column sets no spacing of its own: the buttons would touch.
    row->setSpacing(8);
    QPushButton* source = actionButton(propertiesText("Show Source in Finder"));
    connect(source, &QPushButton::clicked, this, [this] {
        startOwnedTask(model_.data(), [](TaskOwner<MountedStoragePropertiesModel> model) -> QCoro::Task<> {
            co_await model->revealSource();
        });
    });
    QPushButton* volume = actionButton(propertiesText("Show Volume in Finder"));
    connect(volume, &QPushButton::clicked, this, [this] {
        // This call is synchronous, so a check for a model that is already gone is enough and no
        // task is needed.
        if (model_) model_->revealVolume();
    });
    forget_ = actionButton(QStringLiteral("Forget Saved Password\u2026"));
    // Forgetting asks first, while the eject button below starts its operation at once.
    connect(forget_, &QPushButton::clicked, this, &MountedStoragePropertiesView::confirmForgetPassword);
    eject_ = actionButton(QStringLiteral("Eject"));
    connect(eject_, &QPushButton::clicked, this, [this] {
        startOwnedTask(model_.data(), [](TaskOwner<MountedStoragePropertiesModel> model) -> QCoro::Task<> {
            co_await model->eject();
        });
    });
    row->addWidget(source);
    row->addWidget(volume);
    row->addWidget(forget_);
    row->addStretch(1);
    row->addWidget(eject_);
    column->addLayout(row);
}

AlertContent MountedStoragePropertiesView::forgetPasswordAlert() const {
    AlertContent alert;
    alert.style = AlertContent::Style::warning;
    alert.message = QStringLiteral("Forget the saved password for ") +
                    QString::fromStdString(model_ ? model_->volume().name : std::string()) + QStringLiteral("?");
    alert.informativeText = QStringLiteral("You will be asked for the password the next time this storage is mounted.");
    // The order matters: confirmForgetPassword takes the second button's response to mean Forget.
    alert.buttons = {{QStringLiteral("Cancel"), true, true, false}, {QStringLiteral("Forget"), false, false, true}};
    return alert;
}

// Asks in an alert and forgets the password only on the second button. The task is owned by the
// view, since it reads the view's presenter, alert text and flag.
void MountedStoragePropertiesView::confirmForgetPassword() {
    // The flag stays set while the question is open, so a second click cannot open another alert.
    if (confirmsForgetPassword_ || !model_) return;
    confirmsForgetPassword_ = true;
    startOwnedTask(this, [](TaskOwner<MountedStoragePropertiesView> view) -> QCoro::Task<> {
        QCoro::Task<int> asking =
            view->presenter_.runModalSession(view->forgetPasswordAlert(), std::stop_token(), [] { return false; });
        const int answer = co_await std::move(asking);
        // Cleared before the answer is examined, so the question can be asked again whatever the
        // user chose.
        view->confirmsForgetPassword_ = false;
        // The model may have been destroyed while the alert was open, hence the second check.
        if (answer != kAlertSecondButtonResponse || !view->model_) co_return;
        QPointer<MountedStoragePropertiesModel> model = view->model_;
        co_await model->forgetSavedPassword();
    });
}

void MountedStoragePropertiesView::keyPressEvent(QKeyEvent* event) {
    // Escape closes the window the content is in.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // The view is only the content, so the enclosing top-level window is the one to close.
        window()->close();
        return;
    }
    // Other keys, and Escape with a modifier, take the usual path through QWidget, which can pass
    // them on to the parent.
    QWidget::keyPressEvent(event);
}

void MountedStoragePropertiesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Show events can repeat without a hide in between; a stop source that is still set means that
    // a monitor has already been started.
    if (monitorStop_ || !model_) return;
    // A stop source cannot be reused once stop was requested, so each monitor gets a new one.
    monitorStop_.emplace();
    // The token is captured by value and shares the stop state, so the monitor can still read it
    // after the view has dropped its source.
    startOwnedTask(model_.data(),
                   [stop = monitorStop_->get_token()](TaskOwner<MountedStoragePropertiesModel> model) -> QCoro::Task<> {
                       co_await model->monitor(stop);
                   });
}

void MountedStoragePropertiesView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The request has to come before the reset: destroying a stop source does not request a stop,
    // and the monitor would go on running.
    if (monitorStop_) monitorStop_->request_stop();
    // An empty source lets the next showEvent start a new monitor.
    monitorStop_.reset();
}

// Runs at each change of the model and once from the constructor. It writes every value anew, so
// it does not need to know which one changed.
void MountedStoragePropertiesView::render() {
    if (!model_) return;
    const MountedStoragePropertiesModel& model = *model_;
    const MountedStoragePropertiesSnapshot& snapshot = model.snapshot();
    // This label and the three size labels exist only if buildDetails made their rows.
    if (encryption_)
        encryption_->setText(snapshot.encryptionDescription ? QString::fromStdString(*snapshot.encryptionDescription)
                                                            : QStringLiteral("Unavailable"));
    if (fileSize_) fileSize_->setText(byteCountText(snapshot.fileBytes));
    if (usedSpace_) usedSpace_->setText(byteCountText(snapshot.usedBytes));
    if (freeSpace_) freeSpace_->setText(byteCountText(snapshot.freeBytes));
    savedPassword_->setText(snapshot.hasSavedPassword ? propertiesText("Saved in Keychain")
                                                      : QStringLiteral("Not saved"));
    refreshing_->setVisible(model.isRefreshing());
    refresh_->setEnabled(!model.isRefreshing());
    renderProcesses();
    error_->setVisible(model.errorMessage().has_value());
    error_->setText(QString::fromStdString(model.errorMessage().value_or(std::string())));
    // Follows the model, which ignores the request when the snapshot shows no saved password.
    forget_->setEnabled(snapshot.hasSavedPassword);
    // After a successful eject the model stays in the ejecting state, so the button remains
    // disabled until the window closes.
    eject_->setEnabled(!model.isEjecting());
}

// Empties the body and builds it again, ending in one of three forms: a checking line, a line
// saying that nothing is open, or the list of processes.
void MountedStoragePropertiesView::renderProcesses() {
    const MountedStoragePropertiesModel& model = *model_;
    const MountedStoragePropertiesSnapshot& snapshot = model.snapshot();
    QLayout* body = openFilesBody_->layout();
    // takeAt hands over the layout item, and deleting the item does not delete its widget, so both
    // are deleted. The widget goes first because it is reached through the item.
    while (QLayoutItem* item = body->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Applies only to the first load. Later refreshes already have a sample time, so the previous
    // list stays visible while they run.
    if (!snapshot.sampledAt && model.isRefreshing()) {
        auto* checking = new QWidget;
        auto* row = new QHBoxLayout(checking);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(smallProgressIndicator());
        QLabel* text = new QLabel(QStringLiteral("Checking open files\u2026"));
        makeSecondary(text);
        row->addWidget(text);
        row->addStretch(1);
        body->addWidget(checking);
        return;
    }
    if (snapshot.processes.empty()) {
        QLabel* none = wrappingLabel(QStringLiteral("No applications are using files in this storage."));
        makeSecondary(none);
        body->addWidget(none);
        return;
    }
    auto* list = new QFrame;
    list->setObjectName(QStringLiteral("openFilesList"));
    // The selector names this one frame; a bare background rule would also reach the widgets
    // inside it.
    list->setStyleSheet(
        QStringLiteral("#openFilesList { background-color: rgba(128, 128, 128, 0.12); border-radius: 6px; }"));
    auto* entries = new QVBoxLayout(list);
    entries->setContentsMargins(8, 0, 8, 0);
    entries->setSpacing(0);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The size follows the view's own font rather than the size the system gives its fixed font.
    mono.setPointSizeF(font().pointSizeF() * 0.85);
    for (size_t i = 0; i < snapshot.processes.size(); ++i) {
        const MountedStorageProcess& process = snapshot.processes[i];
        auto* entry = new QWidget;
        auto* lines = new QVBoxLayout(entry);
        lines->setContentsMargins(0, 6, 0, 6);
        lines->setSpacing(3);
        // arg applies only to the literal with the PID, so a "%1" in a process name is left as it
        // is.
        auto* title = new QLabel(QString::fromStdString(process.name) + QStringLiteral(" (PID %1)").arg(process.pid));
        QFont medium = title->font();
        medium.setWeight(QFont::Medium);
        title->setFont(medium);
        lines->addWidget(title);
        for (const std::string& path : process.openPaths) {
            // The path is shortened to its place within the storage; one outside the mount points
            // is shown whole.
            auto* line = new QLabel(QString::fromStdString(displayPath(path, model.volume())));
            line->setFont(mono);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            makeSecondary(line);
            lines->addWidget(line);
        }
        entries->addWidget(entry);
        // Dividers stand only between entries: three processes get two.
        if (i + 1 < snapshot.processes.size()) entries->addWidget(divider());
    }
    body->addWidget(list);
}

}  // namespace tessarine
