/*
 * Builds a window around freshly made content and settles its geometry in steps, each able to
 * override the one before: natural size, centring, saved frame, then requested height. The layout
 * direction is read once per window and given to both content and window.
 */
#include "app/ui/windows/window_factory.h"

#include <QApplication>
#include <QLayout>
#include <QLocale>
#include <QScreen>
#include <QWidget>

#include "app/ui/windows/coordinated_window.h"
#include "app/ui/windows/window_frames.h"

namespace tessarine {

Qt::LayoutDirection preferredLayoutDirection() {
    return QLocale(QLocale().uiLanguages().value(0, QStringLiteral("en"))).textDirection();
}

OwnedWindow makeCoordinatedWindow(const WindowRequest& request, ManagedWindowDelegate& delegate,
                                  const std::function<QWidget*()>& content, WindowFrameStore& frames,
                                  const UserDefaults& defaults) {
    const Qt::LayoutDirection direction = preferredLayoutDirection();
    QWidget* hosted = content ? content() : nullptr;
    if (hosted) hosted->setLayoutDirection(direction);
    auto* window = new CoordinatedWindow(hosted, delegate);
    OwnedWindow owned(window);
    window->setLayoutDirection(direction);
    window->setWindowTitle(request.title);
    window->setWindowFlags(windowFlags(request.style));
    // The returned OwnedWindow owns the window, so closing must not delete it as well.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    if (request.style == WindowStyle::fixedDialog) window->layout()->setSizeConstraint(QLayout::SetFixedSize);
    // Sizing comes before centring, which works from the frame's current size.
    window->adjustSize();

    QScreen* screen = QApplication::activeWindow() ? QApplication::activeWindow()->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }

    bool userResized = false;
    if (request.frameAutosaveName) {
        window->setFrameAutosave(*request.frameAutosaveName, frames);
        // Only the library window's frame name consults the stored mark; for others a requested
        // height applies even over a restored frame.
        userResized = *request.frameAutosaveName == kStorageLibraryWindowFrame &&
                      defaults.boolValue(kStorageLibraryUserResizedKey).value_or(false);
    }
    if (request.contentHeight && !userResized) {
        // A widget keeps its top-left corner when resized.
        window->resize(window->width(), *request.contentHeight);
    }
    return owned;
}

}  // namespace tessarine
