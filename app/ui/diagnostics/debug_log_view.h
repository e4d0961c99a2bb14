#pragma once

// The log window's content: the file-system host's state, the volume
// manager's activity log as one selectable monospaced text that follows new
// entries, the mount route, and Copy and Clear. Main actor only.

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tessarine {

class VolumeManager;

class DebugLogView final : public QWidget {
    Q_OBJECT

public:
    explicit DebugLogView(VolumeManager& manager, QWidget* parent = nullptr);

    // The whole log on the clipboard, the empty text included.
    void copyLog();
    void clearLog();

    QLabel* statusLabel() const noexcept { return status_; }
    QPlainTextEdit* logText() const noexcept { return text_; }
    QLabel* routeLabel() const noexcept { return route_; }
    QPushButton* copyButton() const noexcept { return copy_; }
    QPushButton* clearButton() const noexcept { return clear_; }

private:
    void showStatus();
    // The document follows the log: appended text is added, anything else
    // (the log cleared) replaces it.
    void showLog();

    VolumeManager& manager_;
    QLabel* status_;
    QPlainTextEdit* text_;
    QLabel* route_;
    QPushButton* copy_;
    QPushButton* clear_;
    qsizetype shownLength_ = 0;
};

}  // namespace tessarine
