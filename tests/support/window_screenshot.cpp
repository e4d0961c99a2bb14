/*
 * Grabs windows from the screen, so the pictures show what was displayed, and writes them as PNG.
 * Both screenshot functions first wait in drawnPicture, which runs Qt's events until a grab holds
 * a second colour, and then hand a picture to save.
 */
#include "tests/support/window_screenshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace tessarine::testing {
namespace {

// What the screen shows of `window` once it drew more than its background:
// exposed first, drawn on the next turns of the event loop.
QImage drawnPicture(QWidget& window) {
    QImage picture;
    eventually([&window, &picture] {
        QCoreApplication::processEvents();
        const QWindow* handle = window.windowHandle();
        if (!handle || !handle->isExposed()) return false;
        picture = window.screen()->grabWindow(window.winId()).toImage();
        return hasMoreThanOneColour(picture);
    });
    // After a timeout this is the last grab, or null if the window was never exposed.
    return picture;
}

// A null picture writes nothing; a failed write fails the test without ending it, so callers still
// return their picture.
void save(const QImage& picture, const std::string& name) {
    const QString folder = QStringLiteral(TESSARINE_SCREENSHOTS_DIR);
    QDir().mkpath(folder);
    const QString file = folder + "/" + QString::fromStdString(name) + ".png";
    if (!picture.isNull() && !picture.save(file, "PNG")) ADD_FAILURE() << "could not save " << file.toStdString();
}

}  // namespace

QImage saveWindowScreenshot(QWidget& window, const std::string& name) {
    const QImage picture = drawnPicture(window);
    save(picture, name);
    return picture;
}

QImage saveScreenAreaScreenshot(const std::vector<QWidget*>& windows, const std::string& name) {
    QRect area;
    for (QWidget* window : windows) {
        if (!hasMoreThanOneColour(drawnPicture(*window))) return {};
        // Grows to the bounding box: 100x100 frames at (0,0) and (50,50) give 150x150 at (0,0).
        area |= window->frameGeometry();
    }
    if (windows.empty()) return {};
    // Window 0 means the whole screen, so overlapping windows appear together.
    const QImage picture =
        windows[0]->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    save(picture, name);
    return picture;
}

bool hasMoreThanOneColour(const QImage& image) {
    if (image.isNull()) return false;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first) return true;
    return false;
}

}  // namespace tessarine::testing
