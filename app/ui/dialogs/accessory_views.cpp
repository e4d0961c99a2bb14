/*
 * Builds the text views of alerts at a fixed width and a height taken from the text. The two
 * public functions pick metrics and font; a shared builder sets up the view, measures the text in
 * a separate document and clamps the height. Measuring and view have to use the same font, margin
 * and wrap mode, or the height would not fit the lines shown.
 */
#include "app/ui/dialogs/accessory_views.h"

#include <QApplication>
#include <QFontDatabase>
#include <QScreen>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace tessarine {
namespace {

struct AccessoryMetrics {
    int width;
    int inset;
    int minimumHeight;
    int maximumHeight;
    QFrame::Shape frame;
    QTextOption::WrapMode wrap;
};

// The platform has no "small" size of its own: two points below the
// application's font, as small text sits below regular text elsewhere.
QFont smallFont(QFont font) {
    // A 10 point font gives 8; an 8 point one gives 7, not 6. A font sized in pixels reports -1
    // and also ends at 7.
    font.setPointSizeF(std::max(QApplication::font().pointSizeF() - 2, 7.0));
    return font;
}

// The height the text takes at the view's width, its insets included.
int fittedHeight(const QString& text, const QFont& font, const AccessoryMetrics& metrics) {
    // A QPlainTextEdit's own document gives its height in lines, not pixels, so a QTextDocument
    // measures instead.
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(metrics.inset);
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(metrics.wrap);
    document.setDefaultTextOption(option);
    document.setPlainText(text);
    document.setTextWidth(metrics.width);
    // Rounded up, so a height of 100.2 becomes 101 and the last line isn't cut.
    return int(std::ceil(document.size().height()));
}

std::unique_ptr<QPlainTextEdit> makeTextView(const QString& text, const QFont& font, const AccessoryMetrics& metrics) {
    auto view = std::make_unique<QPlainTextEdit>();
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setFont(font);
    view->document()->setDocumentMargin(metrics.inset);
    view->setWordWrapMode(metrics.wrap);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setFrameShape(metrics.frame);
    view->setBackgroundVisible(false);
    view->viewport()->setAutoFillBackground(false);
    view->setPlainText(text);

    // With a minimum of 72 and a maximum of 220, text of 40 px gives a view of 72, and text of 300
    // gives 220 with the scroll bar.
    const int content = std::max(fittedHeight(text, font, metrics), metrics.minimumHeight);
    const bool scrolls = content > metrics.maximumHeight;
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    view->setFixedSize(metrics.width, std::min(content, metrics.maximumHeight));
    return view;
}

}  // namespace

std::unique_ptr<QPlainTextEdit> makeMonospacedDetailsView(const QString& text) {
    const AccessoryMetrics metrics{520, 8, 72, 220, QFrame::StyledPanel, QTextOption::WrapAtWordBoundaryOrAnywhere};
    auto view = makeTextView(text, smallFont(QFontDatabase::systemFont(QFontDatabase::FixedFont)), metrics);
    view->setAccessibleName(QApplication::translate("AlertAccessory", "Details"));
    return view;
}

std::unique_ptr<QPlainTextEdit> makePathsAccessoryView(const QString& text) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // 600 px of available height allow 200; 900 would allow 300 and are held to 220.
    const int maximum = screen ? std::min(screen->availableGeometry().height() / 3, 220) : 220;
    const AccessoryMetrics metrics{440, 6, 0, maximum, QFrame::NoFrame, QTextOption::WrapAtWordBoundaryOrAnywhere};
    auto view = makeTextView(text, smallFont(QApplication::font()), metrics);
    view->setAccessibleName(QApplication::translate("AlertAccessory", "Paths"));
    return view;
}

}  // namespace tessarine
