#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>

class QCheckBox;
class QComboBox;

class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace tessarine {

class AdvancedProtectionSection;
class ContentFittingDialog;
class FilePanelPresenter;
class MiddleElidedLabel;
class NewContainerModel;
class NewStorageSizeField;
class PasswordField;

// The sheet that creates a new container or archive over its model, which it
// owns: the form, the hidden-volume note, the failure with its way to another
// name, and the bar with the progress, Cancel and Create. It holds no rules:
// each control writes a model field or calls an operation, and every change
// of the model is read again. Return is Create, Escape is Cancel; the view
// going away while a creation runs asks the creation to stop.
class NewContainerView final : public QWidget {
    Q_OBJECT

public:
    // `panels` serves the key-file editor.
    NewContainerView(NewContainerModel* model, std::shared_ptr<FilePanelPresenter> panels, QWidget* parent = nullptr);
    ~NewContainerView() override;

    NewContainerModel& model() const { return *model_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }
    QDialog* keyFilesEditor() const { return editor_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildForm();
    void refresh();
    void showPasswordFields();
    void presentKeyFilesEditor();

    NewContainerModel* model_;
    std::shared_ptr<FilePanelPresenter> panels_;
    ContentFittingDialog* dialog_;
    QWidget* panel_ = nullptr;
    MiddleElidedLabel* location_ = nullptr;
    QPushButton* chooseLocation_ = nullptr;
    QList<QWidget*> containerOnly_;
    NewStorageSizeField* size_ = nullptr;
    QWidget* stepper_ = nullptr;
    QComboBox* fileSystem_ = nullptr;
    QLabel* sizeMessage_ = nullptr;
    PasswordField* securePassword_ = nullptr;
    QLineEdit* plainPassword_ = nullptr;
    PasswordField* secureVerify_ = nullptr;
    QLineEdit* plainVerify_ = nullptr;
    QPushButton* generate_ = nullptr;
    QCheckBox* showPasswords_ = nullptr;
    QWidget* strength_ = nullptr;
    QProgressBar* strengthBar_ = nullptr;
    QLabel* strengthLabel_ = nullptr;
    QWidget* tooShort_ = nullptr;
    QWidget* easyToGuess_ = nullptr;
    QWidget* tooLong_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    AdvancedProtectionSection* advanced_ = nullptr;
    QCheckBox* addToSaved_ = nullptr;
    QLabel* hiddenVolumeNote_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* anotherName_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* create_ = nullptr;
    QPointer<QDialog> editor_;
    bool metadataStarted_ = false;
    int64_t saltHash_ = -1;
};

}  // namespace tessarine
