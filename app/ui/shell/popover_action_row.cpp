/*
 * Builds one popover row from a row description and a set of callbacks, all in the constructor, so
 * a change of content calls for a new widget. A working row gets a busy bar and stops there;
 * otherwise the small buttons follow, one for each text the description fills in. Later events
 * touch just the highlight: hover and focus changes ask for a repaint, and painting asks
 * isHighlighted whether to draw the tint.
 */
#include "app/ui/shell/popover_action_row.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include "app/ui/shell/eliding_label.h"

namespace tessarine {
namespace {

QColor secondaryColor(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

QColor detailColor(PopoverRow::Tone tone, const QPalette& palette) {
    return tone == PopoverRow::Tone::attention ? QColor(Qt::red) : secondaryColor(palette);
}

}  // namespace

PopoverActionRow::PopoverActionRow(const PopoverRow& row, Actions actions, QWidget* parent)
    : QWidget(parent), row_(row), actions_(std::move(actions)) {
    // Makes Qt repaint the row when the pointer enters or leaves it.
    setAttribute(Qt::WA_Hover, true);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    main_ = new QPushButton(this);
    main_->setFlat(true);
    // Tab walks the rows and their buttons; Space or Return runs the one in focus.
    main_->setFocusPolicy(Qt::StrongFocus);
    main_->setAutoDefault(true);
    // Focus goes to the button and not to this widget, so the row has to watch the button's events
    // to know when its own tint changes.
    main_->installEventFilter(this);
    main_->setAccessibleName(row_.title);
    main_->setMinimumHeight(kHeight);
    main_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A working row stays disabled even when it has an action, so its main action cannot be
    // clicked while the work runs.
    main_->setEnabled(!row_.isWorking && actions_.action);
    connect(main_, &QPushButton::clicked, this, [this] {
        if (actions_.action) actions_.action();
    });
    // The button has no text of its own. Title and detail are labels laid out inside it, which is
    // why its accessible name is set by hand above.
    auto* label = new QHBoxLayout(main_);
    label->setContentsMargins(kPadding, 0, kPadding, 0);
    label->setSpacing(kLabelSpacing);
    auto* title = new ElidingLabel(row_.title, main_);
    QFont titleFont = title->font();
    titleFont.setPixelSize(kTitlePixelSize);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Lets a press on the text reach the button beneath; otherwise the label would be the one to
    // receive it.
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->addWidget(title, 1);
    label->addSpacing(kMinimumTextGap);
    if (!row_.detail.isEmpty()) {
        auto* detail = new ElidingLabel(row_.detail, main_);
        QFont detailFont = detail->font();
        detailFont.setPixelSize(11);
        detail->setFont(detailFont);
        // At least the designed width; wider where this desktop's font needs it.
        detail->setMinimumWidth(kDetailWidth);
        detail->setAlignment(Qt::AlignCenter);
        QPalette palette = detail->palette();
        palette.setColor(QPalette::WindowText, detailColor(row_.detailTone, palette));
        detail->setPalette(palette);
        detail->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->addWidget(detail);
    }
    layout->addWidget(main_, 1);

    // The small buttons are never made for a working row, so their getters return null and no
    // second eject can start from it. The bar gets 68 - 2 * 8 = 52 pixels.
    if (row_.isWorking) {
        progress_ = new QWidget(this);
        progress_->setFixedSize(kDetailWidth, kHeight);
        auto* frame = new QHBoxLayout(progress_);
        frame->setContentsMargins(kPadding, 0, kPadding, 0);
        auto* bar = new QProgressBar(progress_);
        // An empty range turns the bar into a busy indicator without a percentage.
        bar->setRange(0, 0);
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        frame->addWidget(bar);
        layout->addWidget(progress_);
        layout->addSpacing(kPadding);
        return;
    }
    // From here on the text decides whether a button exists and the callback whether it is
    // enabled.
    if (!row_.moreActionTitle.isEmpty()) {
        more_ = makeSymbolButton(PopoverSymbol::moreActions,
                                 QApplication::translate("MenuBarPopover", "More actions for %1").arg(row_.title),
                                 kSymbolButtonWidth);
        // setMenu does not take ownership, so the button is made the menu's parent and deletes it.
        auto* menu = new QMenu(more_);
        connect(menu->addAction(row_.moreActionTitle), &QAction::triggered, this, [this] {
            if (actions_.moreAction) actions_.moreAction();
        });
        more_->setMenu(menu);
        // A press opens the menu straight away, so the button needs no clicked handler.
        more_->setPopupMode(QToolButton::InstantPopup);
        more_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
        more_->setEnabled(static_cast<bool>(actions_.moreAction));
        layout->addWidget(more_);
    }
    if (!row_.infoAccessibilityLabel.isEmpty()) {
        info_ = makeSymbolButton(PopoverSymbol::info, row_.infoAccessibilityLabel, kSymbolButtonWidth);
        info_->setEnabled(static_cast<bool>(actions_.infoAction));
        connect(info_, &QToolButton::clicked, this, [this] {
            if (actions_.infoAction) actions_.infoAction();
        });
        layout->addWidget(info_);
    }
    if (!row_.ejectAccessibilityLabel.isEmpty()) {
        eject_ = makeSymbolButton(PopoverSymbol::eject, row_.ejectAccessibilityLabel, kEjectButtonWidth);
        eject_->setEnabled(static_cast<bool>(actions_.ejectAction));
        connect(eject_, &QToolButton::clicked, this, [this] {
            if (actions_.ejectAction) actions_.ejectAction();
        });
        layout->addWidget(eject_);
        // The closing gap belongs to the eject button; a row without one runs to the right edge.
        layout->addSpacing(kPadding);
    }
}

// The button shows an icon and no text, so the label serves both as tooltip and as accessible
// name. The icon's colour is read from the palette once, at creation.
QToolButton* PopoverActionRow::makeSymbolButton(PopoverSymbol symbol, const QString& label, int width) {
    auto* button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setIcon(popoverSymbolIcon(symbol, palette().color(QPalette::ButtonText)));
    button->setIconSize(QSize(kSymbolPixelSize, kSymbolPixelSize));
    button->setFixedSize(width, kHeight);
    button->setToolTip(label);
    button->setAccessibleName(label);
    return button;
}

// Moving on to one of the row's own buttons sends the row no leave event, so the tint stays while
// the pointer is anywhere inside.
void PopoverActionRow::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void PopoverActionRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

// Keyboard focus counts on the main button alone; focus on a small button does not tint the row.
bool PopoverActionRow::isHighlighted() const { return hovered_ || (main_ && main_->hasFocus()); }

bool PopoverActionRow::eventFilter(QObject* watched, QEvent* event) {
    // Gaining and losing focus both need a repaint, one to draw the tint and one to remove it. The
    // event is then passed on, so the button still handles it.
    if (watched == main_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    return QWidget::eventFilter(watched, event);
}

void PopoverActionRow::paintEvent(QPaintEvent*) {
    if (!isHighlighted()) return;
    // Taking the text colour at low alpha darkens a light theme and lightens a dark one. The child
    // widgets paint on top of it.
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlpha(kHoverAlpha);
    QPainter(this).fillRect(rect(), tint);
}

}  // namespace tessarine
