/*
 * Turns an AlertContent into a dialog whose result names the button chosen. The constructor lays
 * out the texts and the accessory, then decides which button answers Return and gives each its
 * response number. A click ends the dialog with that number, while Esc and closing go through
 * reject. When shown, the dialog moves away from the field that had the focus in the window behind
 * it.
 */
#include "app/ui/dialogs/alert_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "app/ui/dialogs/accessory_views.h"

namespace tessarine {
namespace {

constexpr int kAlertIconSize = 48;
constexpr int kAlertTextWidth = 440;

QStyle::StandardPixmap iconOf(AlertContent::Style style) {
    switch (style) {
        case AlertContent::Style::warning:
            return QStyle::SP_MessageBoxWarning;
        case AlertContent::Style::informational:
            return QStyle::SP_MessageBoxInformation;
        case AlertContent::Style::critical:
            return QStyle::SP_MessageBoxCritical;
    }
    return QStyle::SP_MessageBoxWarning;
}

// Word wrap breaks only between words, so a long run without a space (a
// holder or path the alert quotes) would run past the alert's edge. A zero
// width space every few characters of such a run lets it wrap there.
QString wrappableText(const QString& text) {
    // A run of 50 characters is split before the 25th and the 49th, into 24, 24 and 2.
    constexpr int kLongestRun = 24;
    QString shown;
    int run = 0;
    // Steps by grapheme, so that a separator never falls inside a surrogate pair or between a
    // letter and its combining mark.
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = characters.toNextBoundary();
        if (end < 0) end = text.size();
        const QString cluster = text.mid(start, end - start);
        if (cluster.front().isSpace()) {
            run = 0;
        } else if (++run > kLongestRun) {
            shown += QChar(0x200B);
            run = 1;
        }
        shown += cluster;
        start = end;
    }
    return shown;
}

QLabel* alertLabel(const QString& text, const QString& accessibleName, QWidget* parent) {
    auto* label = new QLabel(wrappableText(text), parent);
    label->setWordWrap(true);
    // Quoted names can hold markup; as plain text it is shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMinimumWidth(kAlertTextWidth);
    label->setAccessibleName(accessibleName);
    return label;
}

}  // namespace

AlertDialog::AlertDialog(const AlertContent& spec, QWidget* parent) : QDialog(parent) {
    setAccessibleName(spec.message);
    setAccessibleDescription(spec.informativeText);

    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(iconOf(spec.style)).pixmap(kAlertIconSize, kAlertIconSize));
    icon->setAlignment(Qt::AlignTop);

    auto* message = alertLabel(spec.message, tr("Message"), this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);

    auto* texts = new QVBoxLayout;
    texts->addWidget(message);
    if (!spec.informativeText.isEmpty()) texts->addWidget(alertLabel(spec.informativeText, tr("Details"), this));
    if (spec.accessory) {
        std::unique_ptr<QPlainTextEdit> view = spec.accessory->kind == AlertAccessory::Kind::details
                                                   ? makeMonospacedDetailsView(spec.accessory->text)
                                                   : makePathsAccessoryView(spec.accessory->text);
        // The view has no parent yet; it passes to the dialog when `top` joins the dialog's layout
        // below.
        texts->addWidget(view.release());
    }

    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(texts, 1);

    // The platform's order and spacing. A destructive button never answers
    // Return: the escape button does then, if there is one.
    bool destructiveDefault = false;
    // Settled before the loop, since the escape button may come before the default one. With a
    // destructive default Delete and an escape Cancel, Cancel answers Return.
    for (const AlertButton& wanted : spec.buttons) destructiveDefault |= wanted.isDefault && wanted.destructive;
    auto* row = new QDialogButtonBox(Qt::Horizontal, this);
    QPushButton* answersReturn = nullptr;
    for (size_t index = 0; index < spec.buttons.size(); ++index) {
        const AlertButton& wanted = spec.buttons[index];
        auto* button = new QPushButton(wanted.title, this);
        // Only the default button answers Return, wherever the focus is.
        button->setAutoDefault(false);
        const bool returns = destructiveDefault ? wanted.isEscape : wanted.isDefault && !wanted.destructive;
        button->setDefault(returns);
        if (returns) answersReturn = button;
        if (wanted.destructive) {
            QPalette palette = button->palette();
            palette.setColor(QPalette::ButtonText, QColor(0xb0, 0x1c, 0x1c));
            button->setPalette(palette);
        }
        // The number follows the AlertContent's order, not the row's: the third button answers
        // 1002 wherever the platform places it.
        const int response = kAlertFirstButtonResponse + int(index);
        if (wanted.isEscape) escapeResponse_ = response;
        connect(button, &QPushButton::clicked, this, [this, response] { done(response); });
        // The first match wins, so a harmless button that is both escape and default gets
        // RejectRole, yet can still answer Return.
        const QDialogButtonBox::ButtonRole role = wanted.destructive ? QDialogButtonBox::DestructiveRole
                                                  : wanted.isEscape  ? QDialogButtonBox::RejectRole
                                                  : wanted.isDefault ? QDialogButtonBox::AcceptRole
                                                                     : QDialogButtonBox::ActionRole;
        row->addButton(button, role);
        buttons_.push_back(button);
    }
    if (answersReturn) answersReturn->setFocus(Qt::OtherFocusReason);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(row);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// QDialog calls this for Esc and for closing; its own version would answer 0, which is no button's
// number.
void AlertDialog::reject() { done(escapeResponse_.value_or(kAlertAbortResponse)); }

void AlertDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, such as after minimizing; the alert then
    // stays where the user left it.
    if (!event->spontaneous()) keepClearOfTheFieldBelow();
}

void AlertDialog::keepClearOfTheFieldBelow() {
    // The window the alert is about: its own, else the one the user was in.
    QWidget* under = parentWidget() ? parentWidget()->window() : QApplication::activeWindow();
    if (!under || under == this) return;
    // The window remembers its focus widget even while the alert is active, when the
    // application-wide focus may be in the alert.
    QWidget* field = under->focusWidget();
    if (!field || !field->isVisible()) return;
    const QRect typed(field->mapToGlobal(QPoint(0, 0)), field->size());
    adjustSize();
    QRect shown = frameGeometry();
    if (!shown.intersects(typed)) return;
    // Below the field where the screen has room, else above it.
    constexpr int kGap = 8;
    const QScreen* screen = under->screen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    // A field from y 500 to 529 puts the alert's top at 537. If a height of 300 px then passes the
    // screen's end, its bottom goes to 492 instead.
    shown.moveTop(typed.bottom() + kGap);
    if (available.isValid() && shown.bottom() > available.bottom()) shown.moveBottom(typed.top() - kGap);
    // No room on either side: the alert stays where it was rather than leave the screen.
    if (available.isValid() && shown.top() < available.top()) return;
    move(shown.topLeft());
}

}  // namespace tessarine
