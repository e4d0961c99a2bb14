#pragma once

#include <QScrollArea>

#include <optional>

namespace tessarine {

// A dialog's content at a fixed width, as tall as the content needs up to a
// maximum that follows the window's screen, scrolling only beyond it (a
// scroll bar wider then, so the content keeps its width). The
// height is worked out again whenever the content's layout changes, and
// written only when it differs.
class ContentFittingDialog : public QScrollArea {
    Q_OBJECT

public:
    // Takes `content` over; the content's width is `width`.
    ContentFittingDialog(QWidget* content, int width, QWidget* parent = nullptr);

    // The screen's available height less 120, at most 600 and at least 1;
    // 600 without a screen.
    static int maximumHeightFor(std::optional<int> availableScreenHeight);

    // The content's height at the dialog's width, as last measured.
    int contentHeight() const noexcept { return contentHeight_; }
    // Re-measures the content and fits the dialog to it.
    void fitToContent();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    int width_;
    int contentHeight_ = 0;
    int appliedHeight_ = -1;
};

}  // namespace tessarine
