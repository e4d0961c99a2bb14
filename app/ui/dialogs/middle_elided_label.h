#pragma once

#include <QWidget>

namespace tessarine {

// A text (a path) on at most `lines` lines: the lines before the last are
// filled character by character, the last one loses its middle when the
// rest does not fit. The whole text is the tooltip and the accessible name.
class MiddleElidedLabel : public QWidget {
public:
    MiddleElidedLabel(QString text, int lines, QWidget* parent = nullptr);

    const QString& text() const noexcept { return text_; }
    void setText(const QString& text);
    // The lines as drawn at the current width.
    QStringList shownLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    int lines_;
};

}  // namespace tessarine
