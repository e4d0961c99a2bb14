#include "app/ui/dialogs/dialog_symbols.h"

// A static library's resources are registered by hand, outside any namespace.
static void registerDialogSymbols() { Q_INIT_RESOURCE(dialog_symbols); }

namespace tessarine {

QIcon dialogSymbolIcon(DialogSymbol symbol) {
    static const bool registered = [] {
        registerDialogSymbols();
        return true;
    }();
    (void)registered;
    switch (symbol) {
        case DialogSymbol::applicationIcon:
            return QIcon(QStringLiteral(":/tessarine/symbols/app-icon.svg"));
        case DialogSymbol::exclamationmarkTriangle:
            return QIcon(QStringLiteral(":/tessarine/symbols/exclamationmark.triangle.svg"));
    }
    return {};
}

}  // namespace tessarine
