#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui/storagekeys/key_file_list_editing.h"

class QLabel;
class QProgressBar;
class QVBoxLayout;

namespace tessarine {

class ContentFittingDialog;
struct SavedStorageItem;

// What the key-block sheets (back up, restore) share: the storage's name and
// path over a form and a success screen that take turns, 470 wide in a
// content-fitting dialog, and what their common controls do with the model.
// Each sheet adds its own controls through the hooks, in keyboard order, and
// keeps its own rules and keys.
class KeyBlockSheet {
public:
    static constexpr int kWidth = 470;
    // What a path may take of the sheet's width inside its margins.
    static constexpr int kPathWidth = kWidth - 40;

    // Keys of sheetText.
    struct Texts {
        const char* title;
        const char* note;
        const char* password;
        const char* confirm;
        const char* succeeded;
    };
    // Adds a sheet's own part to a page's stack.
    using AddPart = std::function<void(QVBoxLayout& stack, QWidget& page)>;

    // Builds the sheet into `view`: `aboveCredentials` goes between the note
    // and the password field (when given), `successBody` under the success
    // heading.
    KeyBlockSheet(QWidget& view, const SavedStorageItem& item, const Texts& texts, const AddPart& aboveCredentials,
                  const AddPart& successBody);

    // Connects the password field, the key-file list and the Cancel, confirm
    // and Done buttons to `model`; the confirm button calls `action`.
    template <typename Model>
    void connect(Model* model, KeyFileListEditing editKeyFiles, void (Model::*action)()) {
        QWidget* view = view_;
        QObject::connect(password, &QLineEdit::textEdited, view,
                         [model](const QString& text) { model->setPassword(text.toStdString()); });
        QObject::connect(keyFiles, &QPushButton::clicked, view, [view, model, editKeyFiles] {
            if (!editKeyFiles) return;
            QPointer<Model> held(model);
            editKeyFiles(view, model->keyFiles(), [held](std::vector<StorageKeyFileSelection> edited) {
                if (!held.isNull()) held->setKeyFiles(std::move(edited));
            });
        });
        QObject::connect(cancel, &QPushButton::clicked, view, [model] { model->cancel(); });
        QObject::connect(confirm, &QPushButton::clicked, view, [model, action] { (model->*action)(); });
        QObject::connect(done, &QPushButton::clicked, view, [model] { model->onFinish(); });
    }

    // Shows the model's state in the shared controls: the success screen once
    // it succeeded, the credentials (locked while working), the problem and
    // the busy indicator.
    template <typename Model>
    void show(const Model& model) {
        showState(model.didSucceed(), model.isWorking(), QString::fromStdString(model.password()),
                  model.keyFiles().size(), model.errorMessage());
    }
    // Fits the dialog and the view to what is shown now.
    void fit();

    QLineEdit* password;
    QPushButton* keyFiles;
    // The note beside the busy indicator.
    QLabel* status;
    QPushButton* cancel;
    QPushButton* confirm;
    QPushButton* done;

private:
    void showState(bool succeeded, bool working, const QString& typed, size_t keyFileCount,
                   const std::optional<std::string>& problem);

    QWidget* view_;
    ContentFittingDialog* dialog_;
    QWidget* form_;
    QWidget* success_;
    QLabel* error_;
    QProgressBar* progress_;
};

}  // namespace tessarine
