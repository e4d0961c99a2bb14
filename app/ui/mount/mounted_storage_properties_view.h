#pragma once

// The content of the properties window of one mounted storage: its details,
// the applications holding files open inside it, the model's last error and
// the action buttons. The window coordinator hosts it in a window of its own
// (titled with the storage's name and " Properties", kPropertiesContentWidth
// wide) and closes that window from the model's onFinish. While shown, the
// view runs the model's monitor; Escape closes the window it is in.

#include <QPointer>
#include <QWidget>

#include <optional>
#include <stop_token>
#include <vector>

#include "app/runtime/alert_content.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tessarine {

class AlertPresenter;
class MountedStoragePropertiesModel;

inline constexpr int kPropertiesContentWidth = 680;

class MountedStoragePropertiesView final : public QWidget {
    Q_OBJECT
public:
    // The model must outlive the view; the presenter shows the forget question.
    MountedStoragePropertiesView(MountedStoragePropertiesModel& model, AlertPresenter& presenter,
                                 QWidget* parent = nullptr);
    ~MountedStoragePropertiesView() override;

    // The forget-password question for the model's volume.
    AlertContent forgetPasswordAlert() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildDetails(QVBoxLayout* column);
    void buildOpenFiles(QVBoxLayout* column);
    void buildActions(QVBoxLayout* column);
    void render();
    void renderProcesses();
    void confirmForgetPassword();

    QPointer<MountedStoragePropertiesModel> model_;
    AlertPresenter& presenter_;
    std::optional<std::stop_source> monitorStop_;
    bool confirmsForgetPassword_ = false;

    QLabel* encryption_ = nullptr;
    QLabel* fileSize_ = nullptr;
    QLabel* usedSpace_ = nullptr;
    QLabel* freeSpace_ = nullptr;
    QLabel* savedPassword_ = nullptr;
    QProgressBar* refreshing_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QWidget* openFilesBody_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* forget_ = nullptr;
    QPushButton* eject_ = nullptr;
};

}  // namespace tessarine
