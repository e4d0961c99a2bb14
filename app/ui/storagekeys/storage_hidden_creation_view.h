#pragma once

#include <QPointer>
#include <QWidget>

#include "app/ui/storagekeys/key_file_list_editing.h"
#include "app/ui/storagekeys/storage_hidden_creation_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedLayout;

namespace tessarine {

class ContentFittingDialog;
class PasswordField;
class StorageHiddenProtectionSheet;

// The content of the "Create Hidden Volume" window: the wizard's four steps
// (main password, settings, new password, success) over one page each, the
// error line, the progress row and a footer rebuilt per step. It holds no
// rules: every control writes the model or calls one of its operations. The
// model outlives the view; its onFinish closes the window. Return is the
// step's default button, Escape the closing button; focus goes to the step's
// first input on showing and after every step or operation.
class StorageHiddenCreationView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 470;

    StorageHiddenCreationView(StorageHiddenCreationModel& model, KeyFileListEditing editKeyFiles,
                              QWidget* parent = nullptr);
    ~StorageHiddenCreationView() override;

    StorageHiddenCreationModel& model() const { return model_; }

    // For the host's keyboard handling and for tests.
    PasswordField* mainPasswordField() const { return mainPassword_; }
    QLineEdit* sizeField() const { return size_; }
    PasswordField* newPasswordField() const { return newPassword_; }
    PasswordField* repeatedPasswordField() const { return repeated_; }
    QPushButton* backButton() const { return back_; }
    // "Cancel", or "Done" in the success step.
    QPushButton* closeButton() const { return close_; }
    // The step's default button; hidden when the step has none.
    QPushButton* defaultButton() const { return default_; }
    // The protection sheet while it is up.
    StorageHiddenProtectionSheet* protectionSheet() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildMain();
    QWidget* buildSettings();
    QWidget* buildPassword();
    QWidget* buildSuccess();
    void refresh();
    void showStep(StorageHiddenCreationModel::Step step);
    void focusStep();
    void runDefault();
    void editKeys(bool mainList);
    void presentProtection(bool shown);

    StorageHiddenCreationModel& model_;
    KeyFileListEditing editKeyFiles_;
    StorageHiddenCreationModel::Step shownStep_ = StorageHiddenCreationModel::Step::main;
    bool wasWorking_ = false;

    ContentFittingDialog* dialog_;
    QStackedLayout* pages_;
    PasswordField* mainPassword_ = nullptr;
    QPushButton* mainKeys_ = nullptr;
    QWidget* sizeRow_ = nullptr;
    QLineEdit* size_ = nullptr;
    QLabel* range_ = nullptr;
    QLabel* legacyWarning_ = nullptr;
    QComboBox* fileSystem_ = nullptr;
    QCheckBox* mountNow_ = nullptr;
    QPushButton* protect_ = nullptr;
    QLabel* protectedCount_ = nullptr;
    QCheckBox* acknowledge_ = nullptr;
    QLabel* acknowledgeText_ = nullptr;
    PasswordField* newPassword_ = nullptr;
    PasswordField* repeated_ = nullptr;
    QPushButton* newKeys_ = nullptr;
    QPushButton* certificate_ = nullptr;
    QPushButton* removeCertificate_ = nullptr;
    QLabel* certificateName_ = nullptr;
    QLabel* certificateHint_ = nullptr;
    QLabel* error_;
    QWidget* progressRow_;
    QProgressBar* progress_;
    QLabel* phase_;
    QPushButton* back_;
    QPushButton* close_;
    QPushButton* default_;
    QPointer<StorageHiddenProtectionSheet> protection_;
};

}  // namespace tessarine
