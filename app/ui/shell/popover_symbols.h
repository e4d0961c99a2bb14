#pragma once

// The icons of the popover rows' buttons: the desktop theme's, else drawn here.

#include <QColor>
#include <QIcon>

namespace tessarine {

enum class PopoverSymbol { moreActions, info, eject };

// The theme's "view-more", "dialog-information" or "media-eject"; a drawn
// one in `color` when the theme has none.
QIcon popoverSymbolIcon(PopoverSymbol symbol, const QColor& color);

}  // namespace tessarine
