/*
 * Shows the volume manager's log, extension status and mount route in a widget that follows the
 * manager's signals. The constructor builds the layout, connects the signals and then fills in the
 * current state by hand. Copy and Clear act on the manager and not on the displayed text, so a
 * clearing comes back through logChanged like any other change. The view remembers how much of the
 * log it has shown, which lets it add just the new part.
 */
#include "app/ui/diagnostics/debug_log_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/volumes/volume_manager.h"
#include "platform/text/localized_texts.h"

namespace tessarine {
namespace {

QString viewText(const char* text) { return QCoreApplication::translate("DebugLogView", text); }

QString routeText(bool usesBlockDevice) {
    // The chosen English text is also the lookup key, so a change to its wording must be matched
    // in the localized texts.
    const char* key =
        usesBlockDevice ? "Route: raw disk image + DiskArbitration (macOS 15.4–26)" : "Route: storage file (macOS 27+)";
    return QString::fromUtf8(localizedVolumeText(key).data(), static_cast<qsizetype>(localizedVolumeText(key).size()));
}

}  // namespace

// The child widgets get this view as parent, and Qt deletes them with it. The manager is merely
// referenced and must outlive the view.
DebugLogView::DebugLogView(VolumeManager& manager, QWidget* parent)
    : QWidget(parent),
      manager_(manager),
      status_(new QLabel(this)),
      text_(new QPlainTextEdit(this)),
      route_(new QLabel(this)),
      copy_(new QPushButton(viewText("Copy"), this)),
      clear_(new QPushButton(viewText("Clear"), this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);

    status_->setWordWrap(true);
    status_->setForegroundRole(QPalette::PlaceholderText);
    // Limits the wrapped status to two lines: with a line spacing of 17 pixels the maximum is 36.
    status_->setMaximumHeight(2 * status_->fontMetrics().lineSpacing() + 2);
    status_->setAccessibleName(viewText("File system status"));
    layout->addWidget(status_);

    QFont caption = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // A 10-point application font gives 8.5 here and a 9-point one gives 8. A font sized in pixels
    // reports -1 and also ends at 8.
    caption.setPointSizeF(std::max(8.0, QApplication::font().pointSizeF() - 1.5));
    text_->setFont(caption);
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFocusPolicy(Qt::StrongFocus);
    // Tab moves on to the buttons, so keyboard users are not held in the log.
    text_->setTabChangesFocus(true);
    text_->setPlaceholderText(viewText("No log entries yet."));
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text_->setAccessibleName(viewText("Activity log"));
    text_->setObjectName(QStringLiteral("log-end"));
    layout->addWidget(text_, 1);

    auto* routeRow = new QHBoxLayout;
    QFont small = route_->font();
    small.setPointSizeF(caption.pointSizeF());
    route_->setFont(small);
    route_->setForegroundRole(QPalette::PlaceholderText);
    // Read once, at construction; no signal updates the route later.
    route_->setText(routeText(manager_.system().host->usesBlockDevice));
    route_->setAccessibleName(route_->text());
    routeRow->addWidget(route_);
    routeRow->addStretch(1);
    copy_->setAccessibleName(viewText("Copy"));
    clear_->setAccessibleName(viewText("Clear"));
    routeRow->addWidget(copy_);
    routeRow->addWidget(clear_);
    layout->addLayout(routeRow);

    setMinimumSize(640, 360);
    resize(720, 440);

    connect(copy_, &QPushButton::clicked, this, &DebugLogView::copyLog);
    connect(clear_, &QPushButton::clicked, this, &DebugLogView::clearLog);
    // Passing this as context drops the connection when the view is destroyed, so the lambda
    // cannot run on a dead view.
    connect(&manager_, &VolumeManager::logChanged, this, [this] {
        showLog();
        // Every change after the first show brings the newest entry into view.
        text_->verticalScrollBar()->setValue(text_->verticalScrollBar()->maximum());
    });
    connect(&manager_, &VolumeManager::extensionStatusChanged, this, &DebugLogView::showStatus);
    // The signals report later changes only, so the present status and log are shown directly.
    // This first showLog() does not scroll.
    showStatus();
    showLog();
}

void DebugLogView::copyLog() { QApplication::clipboard()->setText(manager_.log()); }

void DebugLogView::clearLog() { manager_.clearLog(); }

void DebugLogView::showStatus() {
    status_->setText(QString::fromStdString(VolumeManager::fileSystemExtensionStatusText(manager_.extensionStatus())));
}

void DebugLogView::showLog() {
    const QString& log = manager_.log();
    // The manager only appends to its log or empties it.
    if (shownLength_ > 0 && log.size() > shownLength_) {
        QTextCursor end(text_->document());
        end.movePosition(QTextCursor::End);
        end.insertText(log.mid(shownLength_));
    } else if (log.size() != shownLength_ || log.isEmpty()) {
        text_->setPlainText(log);
    }
    shownLength_ = log.size();
}

}  // namespace tessarine
