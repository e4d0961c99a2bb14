/*
 * Checks the status item's glyph in two ways. The drawing itself is compared pixel by pixel with
 * pictures made by a Python script, within tolerances for antialiasing. The finished tray icon is
 * checked by its sizes and by counting fully opaque pixels of the text and window colours.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/ui/shell/status_item_icon.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// Draws in black on transparency, so the alpha channel alone tells how much of each pixel is
// covered.
QImage drawnIcon() {
    QImage image(kStatusItemIconSize, kStatusItemIconSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialized pixels, so it must be cleared before painting.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    EXPECT_TRUE(drawStatusItemIcon(painter, Qt::black));
    // Painting ends before the image is handed out, so no active painter is left on it.
    painter.end();
    return image;
}

TEST(StatusItemIcon, MatchesAnIndependentDrawingOfItsGeometry) {
    const char* python = "/usr/bin/python3";
    int status = 0;
    // Importing PIL is a probe: a failing status means the reference cannot be drawn, and the test
    // is skipped, not failed.
    testing::run(std::string(python) + " -c 'import PIL'", &status);
    if (status != 0) GTEST_SKIP() << "python3-pil is not installed";
    testing::TemporaryFolder folder;
    const std::string prefix = (std::filesystem::path(folder.path()) / "icon").string();
    const std::string script = TESSARINE_SOURCE_DIR "/tests/app/ui/shell/status_item_icon_reference.py";
    const std::string output = testing::run(std::string(python) + " " + script + " " + prefix, &status);
    ASSERT_EQ(status, 0) << output;
    const QImage reference =
        QImage(QString::fromStdString(prefix + ".reference.png")).convertToFormat(QImage::Format_ARGB32);
    const QImage cleared =
        QImage(QString::fromStdString(prefix + ".cleared.png")).convertToFormat(QImage::Format_Grayscale8);
    // A picture that could not be loaded is a null image of size 0 by 0, so this stops the test
    // before pixels are read from it.
    ASSERT_EQ(reference.size(), QSize(kStatusItemIconSize, kStatusItemIconSize));
    ASSERT_EQ(cleared.size(), reference.size());

    const QImage icon = drawnIcon().convertToFormat(QImage::Format_ARGB32);
    int worst = 0;
    long total = 0;
    int clearedPixels = 0;
    for (int y = 0; y < kStatusItemIconSize; ++y) {
        for (int x = 0; x < kStatusItemIconSize; ++x) {
            const int drawn = qAlpha(icon.pixel(x, y));
            const int difference = std::abs(drawn - qAlpha(reference.pixel(x, y)));
            worst = std::max(worst, difference);
            total += difference;
            // Pure white in the second picture marks a pixel the icon must leave clear.
            if (qGray(cleared.pixel(x, y)) == 255) {
                ++clearedPixels;
                // Transparent, but for the rounding of partly covered neighbours.
                EXPECT_LE(drawn, 2) << "the clear band at " << x << "," << y;
            }
        }
    }
    // The pictures differ at the edges only: at this size the painter turns
    // the corners' curves into chords, and an outer corner pixel loses up to
    // a fifth of its coverage.
    EXPECT_LE(worst, 52) << "mean " << total / (kStatusItemIconSize * kStatusItemIconSize);
    // Integer division drops the fraction, so an average difference of 4.9 still passes and 5 does
    // not.
    EXPECT_LE(total / (kStatusItemIconSize * kStatusItemIconSize), 4);
    // Without marked pixels the check inside the loop would never run, and the test would pass
    // without looking at the band.
    EXPECT_GE(clearedPixels, 2) << "the band cuts the first rectangle";
}

TEST(StatusItemIcon, TheTrayIconIsTheGlyphInTheTextColourRingedByTheWindowColourAtBothSizes) {
    // With the themed icon installed, trayIcon is expected to return it by name, so there are no
    // drawn pixels to examine.
    if (QIcon::hasThemeIcon(QString::fromLatin1(kTrayIconThemeName))) {
        EXPECT_EQ(trayIcon(QPalette()).name().toStdString(), kTrayIconThemeName) << "the installed glyph";
        return;
    }
    QPalette palette;
    // White on black gives two exact values to count, and neither can be mistaken for the other.
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Window, Qt::black);
    const QIcon icon = trayIcon(palette);
    const QList<QSize> sizes = icon.availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(18, 18)));
    EXPECT_TRUE(sizes.contains(QSize(36, 36)));
    const QImage small = icon.pixmap(QSize(18, 18)).toImage().convertToFormat(QImage::Format_ARGB32);
    int text = 0;
    int ring = 0;
    for (int y = 0; y < small.height(); ++y) {
        for (int x = 0; x < small.width(); ++x) {
            const QRgb pixel = small.pixel(x, y);
            // Partly covered edge pixels are blends, so they are left out of both counts.
            if (qAlpha(pixel) != 255) continue;
            if (pixel == qRgb(255, 255, 255)) ++text;
            if (pixel == qRgb(0, 0, 0)) ++ring;
        }
    }
    EXPECT_GT(text, 20) << "the glyph";
    EXPECT_GT(ring, 4) << "the ring that keeps it apart from any panel";

    // This painter was never begun on a device, and drawing with it must report failure.
    QPainter idle;
    EXPECT_FALSE(drawStatusItemIcon(idle, Qt::black));
}

}  // namespace
}  // namespace tessarine
