/*
 * Renders two dialog symbols at 16 and 64 pixels and checks that each icon exists and is not one
 * flat colour.
 */
#include <gtest/gtest.h>

#include "app/ui/dialogs/dialog_symbols.h"
#include "tests/support/window_screenshot.h"

namespace tessarine {
namespace {

TEST(DialogSymbols, EachSymbolIsDrawnAtTheSizesTheDialogsUse) {
    for (const DialogSymbol symbol : {DialogSymbol::applicationIcon, DialogSymbol::exclamationmarkTriangle}) {
        const QIcon icon = dialogSymbolIcon(symbol);
        ASSERT_FALSE(icon.isNull()) << static_cast<int>(symbol);
        for (const int size : {16, 64}) {
            const QImage image = icon.pixmap(size, size).toImage();
            // QIcon may hand back a smaller pixmap than asked for, so the width is checked too.
            EXPECT_EQ(image.width(), size);
            EXPECT_TRUE(testing::hasMoreThanOneColour(image)) << static_cast<int>(symbol) << " at " << size;
        }
    }
}

}  // namespace
}  // namespace tessarine
