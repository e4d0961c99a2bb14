#pragma once

// The content of the mount prompt window: the password of one storage and,
// as the storage allows, key files, a private key, a key-block backup, the
// read-only choice and remembering the password. It shows the model and
// calls its operations; the window's owner closes it when the model finishes.

#include <QWidget>

#include <memory>
#include <optional>
#include <stop_token>

#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/dialogs/file_panel_presenter.h"
#include "app/ui/mount/mount_prompt_model.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace tessarine {

class ContentFittingDialog;
class KeyFilesEditor;
class MiddleElidedLabel;
class PasswordField;
class UserDefaultsObserver;

class MountPromptView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 460;

    struct Services {
        std::shared_ptr<FilePanelPresenter> panels;
        std::shared_ptr<AlertPresenter> alerts;
        // Settings changes start a new check; none: no such re-checks.
        std::shared_ptr<UserDefaultsObserver> defaults;
    };

    MountPromptView(MountPromptModel& model, Services services, QWidget* parent = nullptr);
    ~MountPromptView() override;

    // The controls, for the window's owner and for tests.
    PasswordField& passwordField() const { return *field_; }
    QCheckBox& readOnlyToggle() const { return *readOnly_; }
    QCheckBox& rememberToggle() const { return *remember_; }
    QPushButton& mountButton() const { return *mount_; }
    QPushButton& cancelButton() const { return *cancel_; }
    // Absent for storages that take no key material.
    QPushButton* keyFilesButton() const { return keyFiles_; }
    QPushButton* privateKeyButton() const { return privateKey_; }
    QCheckBox* headerBackupToggle() const { return useBackup_; }
    ContentFittingDialog& dialog() const { return *dialog_; }
    QLabel& errorLabel() const { return *error_; }
    QLabel& editionNote() const { return *editionNote_; }
    QWidget& hiddenDataWarning() const { return *hiddenWarning_; }
    QLabel& statusLabel() const { return *status_; }
    KeyFilesEditor* keyFilesEditor() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void startKeyedCheck();
    void presentNTFSAlert();
    void presentKeyFilesEditor();
    bool readOnlyForced() const;

    MountPromptModel& model_;
    Services services_;
    std::optional<std::stop_source> keyedCheck_;
    bool shown_ = false;
    bool alertShown_ = false;
    // Whether the last refresh saw a mount running.
    bool wasMounting_ = false;
    QWidget* editor_ = nullptr;

    ContentFittingDialog* dialog_ = nullptr;
    QLabel* title_ = nullptr;
    MiddleElidedLabel* location_ = nullptr;
    QLabel* note_ = nullptr;
    PasswordField* field_ = nullptr;
    QCheckBox* readOnly_ = nullptr;
    QLabel* editionNote_ = nullptr;
    QPushButton* keyFiles_ = nullptr;
    QPushButton* privateKey_ = nullptr;
    QPushButton* removePrivateKey_ = nullptr;
    QLabel* privateKeyName_ = nullptr;
    QLabel* privateKeyHint_ = nullptr;
    QCheckBox* useBackup_ = nullptr;
    QPushButton* selectBackup_ = nullptr;
    MiddleElidedLabel* backupPath_ = nullptr;
    QLabel* backupHint_ = nullptr;
    QWidget* hiddenWarning_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QLabel* error_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* mount_ = nullptr;
};

}  // namespace tessarine
