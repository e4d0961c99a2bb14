#pragma once

// The dialogs' own drawings, named after the symbols they stand for.

#include <QIcon>

namespace tessarine {

enum class DialogSymbol { applicationIcon, exclamationmarkTriangle };

// The symbol's SVG drawing; scales to any size.
QIcon dialogSymbolIcon(DialogSymbol symbol);

}  // namespace tessarine
