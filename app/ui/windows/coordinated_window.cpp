/*
 * Hosts one content widget in a top-level window and puts a delegate in charge of its closing. Key
 * presses are seen through a filter on the whole application, before the focused control gets
 * them. A close runs from the delegate's consent through saving the frame to the closing notice,
 * in which the delegate may call dispose(). From dispose() on the delegate is null, and the
 * handlers that use it test for that.
 */
#include "app/ui/windows/coordinated_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/windows/window_frames.h"

namespace tessarine {

// The delegate is held by address and must stay valid until dispose(). The content may be null,
// which leaves the layout empty.
CoordinatedWindow::CoordinatedWindow(QWidget* content, ManagedWindowDelegate& delegate, QWidget* parent)
    : QWidget(parent, Qt::Window), content_(content), delegate_(&delegate) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetDefaultConstraint);
    if (content_) layout->addWidget(content_);
    liveResize_.setSingleShot(true);
    liveResize_.setInterval(kLiveResizeQuietMilliseconds);
    connect(&liveResize_, &QTimer::timeout, this, [this] {
        if (delegate_) delegate_->windowDidEndLiveResize(*this);
    });
    // Escape reaches the focused control first; the window looks at it before.
    qApp->installEventFilter(this);
}

CoordinatedWindow::~CoordinatedWindow() = default;

// The store must outlive the window, as later moves and resizes save into it. With no frame under
// the name, or one that Qt cannot restore, restoredFrame() stays false.
void CoordinatedWindow::setFrameAutosave(const QString& name, WindowFrameStore& store) {
    autosaveName_ = name;
    frames_ = &store;
    if (const std::optional<QByteArray> geometry = store.frame(name)) restoredFrame_ = restoreGeometry(*geometry);
}

// Shown first, since a hidden window cannot come to the front. QWidget::raise() is named in full
// because a plain raise() would call this method again.
void CoordinatedWindow::raise() {
    show();
    QWidget::raise();
    activateWindow();
}

// Deletion waits for the event loop because closeEvent() may still be on the stack.
void CoordinatedWindow::dispose() {
    // Dropped by the delegate while the window may still be in its own close.
    delegate_ = nullptr;
    qApp->removeEventFilter(this);
    hide();
    deleteLater();
}

// Follows the whole parent chain, so a sheet whose parent is a control inside this window counts
// as well.
bool CoordinatedWindow::hasVisibleWindowModalChild() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget == this || !widget->isVisible() || widget->windowModality() != Qt::WindowModal) continue;
        for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget())
            if (parent == this) return true;
    }
    return false;
}

bool CoordinatedWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !delegate_ || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // The filter sees the keys of other windows too, including this window's own dialogs; those
    // are left alone.
    if (widget->window() != this) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Ctrl+W closes every window as its close button does, asking the same.
    if (key->matches(QKeySequence::Close) && !hasVisibleWindowModalChild()) {
        close();
        return true;
    }
    // Escape with one of these held is left to the control, while Shift+Escape still reaches the
    // delegate.
    constexpr Qt::KeyboardModifiers refused = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    if (pressesDefaultButton(*widget, *key)) return true;
    if (key->key() != Qt::Key_Escape || (key->modifiers() & refused)) return false;
    if (hasVisibleWindowModalChild()) return false;
    return delegate_->handleEscape(*this);
}

// Enter on the numeric keypad carries KeypadModifier, so that one is allowed; Shift+Return is not.
// Checkable push buttons are left out. If no default button is visible and enabled, the key goes
// on to the control.
bool CoordinatedWindow::pressesDefaultButton(QWidget& focused, const QKeyEvent& key) {
    if ((key.key() != Qt::Key_Return && key.key() != Qt::Key_Enter) || (key.modifiers() & ~Qt::KeypadModifier))
        return false;
    // A check box or radio button takes no Return of its own: as in a dialog,
    // the window's default button answers it.
    auto* toggle = qobject_cast<QAbstractButton*>(&focused);
    if (!toggle || !toggle->isCheckable() || qobject_cast<QPushButton*>(toggle)) return false;
    for (QPushButton* button : findChildren<QPushButton*>()) {
        if (button->isDefault() && button->isVisible() && button->isEnabled()) {
            button->click();
            return true;
        }
    }
    return false;
}

void CoordinatedWindow::closeEvent(QCloseEvent* event) {
    if (closed_ || !delegate_) {
        event->accept();
        return;
    }
    if (!delegate_->windowShouldClose(*this)) {
        event->ignore();
        return;
    }
    saveFrame();
    // Set before the delegate is told, so a close() it makes from there is accepted without asking
    // again.
    closed_ = true;
    event->accept();
    delegate_->windowWillClose(*this);
}

void CoordinatedWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Moves made before the window is shown must not overwrite the stored frame.
    if (isVisible()) saveFrame();
}

void CoordinatedWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!isVisible()) return;
    saveFrame();
    // Only resizes reported by the window system start the timer, and each one restarts it: events
    // at 0, 100 and 250 ms give one report at about 550 ms.
    if (event->spontaneous()) liveResize_.start();
}

void CoordinatedWindow::saveFrame() {
    if (frames_ && !autosaveName_.isEmpty()) frames_->save(autosaveName_, saveGeometry());
}

}  // namespace tessarine
