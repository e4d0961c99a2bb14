/*
 * Guides the user through three setup steps and shows how far each has come. The constructor
 * builds empty rows and notes once; refresh() then fills them from the model's snapshot, at the
 * start and whenever the snapshot or the checking state changes. The view decides nothing about
 * the steps: "Check Again" asks the model for a new snapshot, and "Not Now" or Escape calls the
 * function given by the caller.
 */
#include "app/ui/settings/storage_setup_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/runtime/owned_task.h"
#include "app/ui/dialogs/content_fitting_dialog.h"
#include "app/ui/settings/settings_texts.h"

namespace tessarine {
namespace {

constexpr int kSetupWidth = 520;
// In logical pixels; the size of both the label and the drawing.
constexpr int kMarkSide = 16;

// A green disc with a white check for a ready step, an empty circle in the
// secondary colour for every other.
QPixmap stepMark(bool ready, const QColor& secondary, qreal scale) {
    // The pixmap is allocated in device pixels and then told its ratio. At a scale of 2 it has
    // 32×32 pixels, while the painter still works in coordinates from 0 to 16.
    QPixmap pixmap(int(kMarkSide * scale), int(kMarkSide * scale));
    pixmap.setDevicePixelRatio(scale);
    // A new pixmap has undefined content, so it is cleared before the first stroke.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(1, 1, kMarkSide - 2, kMarkSide - 2);
    if (!ready) {
        painter.setPen(QPen(secondary, 1.4));
        // The inset keeps the stroke within the pixmap: the outline runs from 1.5 to 14.5, and
        // half of the 1.4 wide pen takes it to 0.8 and 15.2.
        painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
        return pixmap;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(52, 168, 83));
    painter.drawEllipse(disc);
    QPainterPath check;
    check.moveTo(4.5, 8.2);
    check.lineTo(7, 10.8);
    check.lineTo(11.6, 5.4);
    painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(check);
    return pixmap;
}

}  // namespace

// Keeps only a weak pointer to the model, which may go away before the view. `cancel` may be
// empty; the button then does nothing.
StorageSetupView::StorageSetupView(StorageSetupModel& model, std::function<void()> cancel, QWidget* parent)
    : QWidget(parent), model_(&model), cancel_(std::move(cancel)) {
    setWindowTitle(windowTitle());
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);

    title_ = new QLabel(content);
    QFont headline = title_->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() * 1.15);
    title_->setFont(headline);
    column->addWidget(title_);
    auto* introduction = new QLabel(settingsText("Complete these three required steps before opening a storage. "
                                                 "Tessarine checks the settings automatically and continues when "
                                                 "they are ready."),
                                    content);
    introduction->setWordWrap(true);
    column->addWidget(introduction);

    // The rows are made without texts; refresh() fills them by index, so their order is that of
    // its `shown` table.
    for (StepRow& step : steps_) {
        auto* group = new QVBoxLayout;
        group->setSpacing(6);
        auto* row = new QHBoxLayout;
        step.mark = new QLabel(content);
        step.mark->setFixedSize(kMarkSide, kMarkSide);
        row->addWidget(step.mark, 0, Qt::AlignVCenter);
        step.title = new QLabel(content);
        QFont bold = step.title->font();
        bold.setBold(true);
        step.title->setFont(bold);
        row->addWidget(step.title, 0, Qt::AlignVCenter);
        row->addStretch();
        step.status = makeCaptionLabel(QString(), content);
        // makeCaptionLabel() turns wrapping on, but this label shares a line with the title and is
        // meant to stay on one line.
        step.status->setWordWrap(false);
        row->addWidget(step.status, 0, Qt::AlignVCenter);
        group->addLayout(row);
        step.instruction = makeCaptionLabel(QString(), content, false);
        group->addWidget(step.instruction);
        // No settings page to open on this system: the instruction says what to do.
        column->addLayout(group);
    }
    // Taken by reference so that the new label is stored in the array itself.
    for (QLabel*& note : notes_) {
        note = makeCaptionLabel(QString(), content, false);
        column->addWidget(note);
    }
    column->addWidget(makeCaptionLabel(
        settingsText("This protects open storage files. Protection of closed files remains a separate setting."),
        content));

    auto* buttons = new QHBoxLayout;
    notNow_ = new QPushButton(settingsText("Not Now"), content);
    notNow_->setAccessibleName(notNow_->text());
    // Inside a QDialog, a button with autoDefault could be pressed by Return; both buttons have it
    // turned off.
    notNow_->setAutoDefault(false);
    checking_ = new QProgressBar(content);
    // Equal limits of zero make the bar a busy indicator without a percentage.
    checking_->setRange(0, 0);
    checking_->setTextVisible(false);
    checking_->setFixedSize(60, 12);
    checking_->setAccessibleName(settingsText("Checking…"));
    checkAgain_ = new QPushButton(settingsText("Check Again"), content);
    checkAgain_->setAccessibleName(checkAgain_->text());
    checkAgain_->setAutoDefault(false);
    buttons->addWidget(notNow_);
    buttons->addStretch();
    buttons->addWidget(checking_, 0, Qt::AlignVCenter);
    buttons->addWidget(checkAgain_);
    column->addLayout(buttons);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ContentFittingDialog(content, kSetupWidth));
    // The window takes the dialog's size, as it grows and shrinks.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(notNow_, &QPushButton::clicked, this, [this] {
        if (cancel_) cancel_();
    });
    // Escape clicks the button instead of calling cancel_, so both ways share one path. The
    // context limits the shortcut to the time when the focus is in this view or one of its
    // children.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, notNow_, &QPushButton::click);
    connect(checkAgain_, &QPushButton::clicked, this, [this] {
        if (model_) startOwnedTask(model_.data(), [](TaskOwner<StorageSetupModel> model) { return model->refresh(); });
    });
    connect(&model, &StorageSetupModel::snapshotChanged, this, &StorageSetupView::refresh);
    connect(&model, &StorageSetupModel::isCheckingChanged, this, &StorageSetupView::refresh);
    // The signals report only later changes, so the state the model already has is fetched here.
    refresh();
}

QString StorageSetupView::windowTitle() { return settingsText("Storage Setup"); }

QStringList StorageSetupView::shownNotes() const {
    QStringList shown;
    // Asks isHidden() and not isVisible(): a note that was not hidden explicitly counts as shown
    // even while the window itself is not on screen.
    for (const QLabel* note : notes_)
        if (!note->isHidden()) shown << note->text();
    return shown;
}

// Rewrites all texts, marks and notes from the current snapshot, without comparing with the
// previous one. After the model's end the view keeps its last content.
void StorageSetupView::refresh() {
    if (!model_) return;
    const StorageSetupSnapshot& snapshot = model_->snapshot();
    const std::string& name = snapshot.applicationName;
    // The name comes from the snapshot, so for an application called "Demo" the steps speak of
    // "Demo Guard".
    const std::string guardName = name + " Guard";
    title_->setText(settingsText("Set Up %@", {name}));

    // One entry for each row, in the order the user works through them. The loop below runs over
    // steps_, so this table must not have fewer entries than that array.
    const struct {
        StorageSetupStep state;
        QString title;
        QString instruction;
    } shown[] = {
        {snapshot.fileSystem, settingsText("File System Extension"),
         settingsText("In System Settings, open General → Login Items → By Category → File System Extensions. "
                      "Enable Tessarine File System.")},
        {snapshot.guardExtension, settingsText("Storage Protection Extension"),
         settingsText("In the same By Category list, open Endpoint Security Extensions and enable %@. Approve the "
                      "macOS request.",
                      {guardName})},
        {snapshot.fullDiskAccess, settingsText("Full Disk Access for %@", {guardName}),
         settingsText("Open Privacy & Security → Full Disk Access and allow %@. Enabling the extension alone does "
                      "not grant this access.",
                      {guardName})},
    };
    // Read on each refresh because the mark is a finished pixmap and does not follow a later
    // change of the palette.
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    for (size_t i = 0; i < steps_.size(); ++i) {
        // Only `ready` gets the check mark; the other states share the empty circle and are told
        // apart by the status text.
        const bool ready = shown[i].state == StorageSetupStep::ready;
        steps_[i].mark->setPixmap(stepMark(ready, secondary, devicePixelRatioF()));
        steps_[i].mark->setAccessibleName(settingsText(ready ? "Ready" : "Not Ready"));
        steps_[i].title->setText(shown[i].title);
        steps_[i].status->setText(settingsText(statusText(shown[i].state)));
        steps_[i].instruction->setText(shown[i].instruction);
    }

    // Entry i decides whether notes_[i] is shown. Several can hold at once: a ready extension with
    // unavailable disk access and a reason in guardUnreachable shows the third and the fifth note.
    // The third and fourth exclude each other, as they need different values of fullDiskAccess.
    const bool conditions[] = {
        snapshot.fileSystem == StorageSetupStep::unavailable,
        snapshot.guardExtension == StorageSetupStep::restartRequired,
        snapshot.guardExtension == StorageSetupStep::ready && snapshot.fullDiskAccess == StorageSetupStep::unavailable,
        snapshot.fullDiskAccess == StorageSetupStep::ready && !snapshot.protectionReady,
        !snapshot.guardUnreachable.empty(),
    };
    // Fixed texts for the first four conditions, in the same order. The fifth note has no entry
    // here and takes its text from the snapshot, so notes_ needs one place more than this array.
    const char* texts[] = {
        "The installed file system could not be verified. Keep only the installed application in Applications, "
        "enable Tessarine File System, and check again.",
        "macOS requires a restart to finish activating the extension. Tessarine cannot complete setup until then.",
        "Storage protection could not be contacted. Wait a moment, then check again. This does not confirm that Full "
        "Disk Access is denied.",
        "Preparing storage protection…",
    };
    for (size_t i = 0; i < std::size(texts); ++i) notes_[i]->setText(settingsText(texts[i]));
    // The reason names this installation's paths: shown as the client found it.
    notes_[std::size(texts)]->setText(QString::fromStdString(snapshot.guardUnreachable));
    // The loop covers all the notes, so one whose condition no longer holds disappears with the
    // next refresh.
    for (size_t i = 0; i < notes_.size(); ++i) notes_[i]->setVisible(conditions[i]);

    const bool checking = model_->isChecking();
    checking_->setVisible(checking);
    // Disabled during a check, so the button cannot start a second refresh while one is running.
    checkAgain_->setEnabled(!checking);
}

}  // namespace tessarine
