#pragma once

// The one row type of the menu-bar popover: a wide main button with a title
// and an optional trailing detail, then either a busy indicator or up to
// three small buttons (more actions, info, eject). The row is tinted while
// the pointer is over it.

#include <QWidget>

#include <functional>

#include "app/ui/shell/popover_presenter.h"
#include "app/ui/shell/popover_symbols.h"

class QAbstractButton;
class QEnterEvent;
class QPushButton;
class QToolButton;

namespace tessarine {

class PopoverActionRow final : public QWidget {
    Q_OBJECT

public:
    // Layout metrics, in pixels.
    static constexpr int kHeight = 34;
    static constexpr int kPadding = 8;
    static constexpr int kLabelSpacing = 10;
    static constexpr int kMinimumTextGap = 8;
    static constexpr int kDetailWidth = 68;
    static constexpr int kTitlePixelSize = 13;
    static constexpr int kSymbolPixelSize = 14;
    static constexpr int kSymbolButtonWidth = 30;
    static constexpr int kEjectButtonWidth = 38;
    static constexpr int kHoverAlpha = 15;  // of 255: 0.06

    // What the row's buttons run. A button whose text the row has but whose
    // action is empty is shown disabled; an empty main action disables the
    // main button.
    struct Actions {
        std::function<void()> action;
        std::function<void()> moreAction;
        std::function<void()> infoAction;
        std::function<void()> ejectAction;
    };

    PopoverActionRow(const PopoverRow& row, Actions actions, QWidget* parent = nullptr);

    const PopoverRow& row() const { return row_; }
    QPushButton* mainButton() const { return main_; }
    // Null when the row does not have them.
    QWidget* progressIndicator() const { return progress_; }
    QToolButton* moreActionsButton() const { return more_; }
    QToolButton* infoButton() const { return info_; }
    QToolButton* ejectButton() const { return eject_; }
    bool isHovered() const { return hovered_; }
    // The row is tinted while the pointer is over it or the keyboard is on it.
    bool isHighlighted() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QToolButton* makeSymbolButton(PopoverSymbol symbol, const QString& label, int width);

    PopoverRow row_;
    Actions actions_;
    QPushButton* main_ = nullptr;
    QWidget* progress_ = nullptr;
    QToolButton* more_ = nullptr;
    QToolButton* info_ = nullptr;
    QToolButton* eject_ = nullptr;
    bool hovered_ = false;
};

}  // namespace tessarine
