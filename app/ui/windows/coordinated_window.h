#pragma once

// The top-level window of every coordinator window: it hosts one content
// widget, asks its delegate before it closes and tells it when it closes,
// offers Escape to the delegate before the content sees it, closes on Ctrl+W
// as on its close button, gives Return on a check box to the default button
// as a dialog does, reports the end of a resize by the user, and keeps
// its frame under its autosave name.

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "app/ui/windows/managed_window.h"

class QKeyEvent;

namespace tessarine {

class WindowFrameStore;

class CoordinatedWindow final : public QWidget, public ManagedWindow {
    Q_OBJECT

public:
    // A resize by the user counts as ended once this long passed without another.
    static constexpr int kLiveResizeQuietMilliseconds = 300;

    CoordinatedWindow(QWidget* content, ManagedWindowDelegate& delegate, QWidget* parent = nullptr);
    ~CoordinatedWindow() override;

    QWidget* content() const { return content_; }
    // Restores the frame saved under `name` and saves it from then on.
    void setFrameAutosave(const QString& name, WindowFrameStore& store);
    const QString& frameAutosaveName() const noexcept { return autosaveName_; }
    // Whether a frame saved earlier was put back.
    bool restoredFrame() const noexcept { return restoredFrame_; }

    void close() override { QWidget::close(); }
    void raise() override;
    void dispose() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool hasVisibleWindowModalChild() const;
    // Return on a check box or radio button clicks the default button.
    bool pressesDefaultButton(QWidget& focused, const QKeyEvent& key);
    void saveFrame();

    QWidget* content_;
    ManagedWindowDelegate* delegate_;
    QString autosaveName_;
    WindowFrameStore* frames_ = nullptr;
    bool restoredFrame_ = false;
    bool closed_ = false;
    QTimer liveResize_;
};

}  // namespace tessarine
