#include "tests/support/window_screenshot.h"

#include <QCoreApplication>
#include <QDir>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace tessarine::testing {

QImage saveWindowScreenshot(QWidget& window, const std::string& name) {
    QImage picture;
    // Exposed first, drawn on the next turns of the event loop: asked again
    // until the screen shows more than the window's background.
    eventually([&window, &picture] {
        QCoreApplication::processEvents();
        const QWindow* handle = window.windowHandle();
        if (!handle || !handle->isExposed()) return false;
        picture = window.screen()->grabWindow(window.winId()).toImage();
        return hasMoreThanOneColour(picture);
    });
    const QString folder = QStringLiteral(TESSARINE_SCREENSHOTS_DIR);
    QDir().mkpath(folder);
    const QString file = folder + "/" + QString::fromStdString(name) + ".png";
    if (!picture.isNull() && !picture.save(file, "PNG")) ADD_FAILURE() << "could not save " << file.toStdString();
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
