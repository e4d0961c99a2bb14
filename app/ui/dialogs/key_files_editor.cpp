/*
 * Builds the dialog's fixed widgets once and redraws the variable ones from three pieces of state:
 * the list, the processing flag and the error message. Adding, removing and clearing change that
 * state and then call rebuild(). Adding runs as a coroutine that first awaits the file panel, then
 * the making of the batch, and merges the result into the list. The editor works on its own list,
 * which reaches the caller only through confirm().
 */
#include "app/ui/dialogs/key_files_editor.h"

#include <QCoro/QCoroTask>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>

#include "app/runtime/blocking_work.h"
#include "app/runtime/error_texts.h"
#include "app/ui/dialogs/content_fitting_dialog.h"
#include "app/ui/dialogs/middle_elided_label.h"

namespace tessarine {
namespace {

constexpr int kKeyFilesEditorWidth = 520;

}  // namespace

KeyFilesEditor::KeyFilesEditor(std::vector<StorageKeyFileSelection> selected, Apply apply,
                               std::shared_ptr<FilePanelPresenter> panels, QWidget* parent)
    : QDialog(parent), selected_(std::move(selected)), apply_(std::move(apply)), panels_(std::move(panels)) {
    setWindowTitle(QStringLiteral("Key Files"));
    // Without a parent there is no window to be modal to, so the whole application is blocked
    // instead.
    setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Key Files"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    column->addWidget(title);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(6);
    column->addLayout(rows_);

    auto* adding = new QHBoxLayout;
    addFiles_ = new QPushButton(QStringLiteral("Add Files…"));
    addFolder_ = new QPushButton(QStringLiteral("Add Folder…"));
    clear_ = new QPushButton(QStringLiteral("Clear List"));
    for (QPushButton* button : {addFiles_, addFolder_, clear_}) {
        // Push buttons in a QDialog are auto-default, and a focused one would take Return away
        // from OK. The Remove buttons made in rebuild() turn this off for the same reason.
        button->setAutoDefault(false);
        adding->addWidget(button);
    }
    adding->addStretch();
    column->addLayout(adding);
    progress_ = new QProgressBar;
    // An empty range makes the bar a busy indicator, since no progress is reported while a batch
    // is made.
    progress_->setRange(0, 0);
    progress_->setMaximumWidth(80);
    progress_->setTextVisible(false);
    column->addWidget(progress_);
    error_ = new QLabel;
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: red;"));
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(error_);

    auto* closing = new QHBoxLayout;
    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    ok_ = new QPushButton(QStringLiteral("OK"));
    cancel_->setAutoDefault(false);
    ok_->setDefault(true);
    closing->addWidget(cancel_);
    closing->addStretch();
    closing->addWidget(ok_);
    column->addLayout(closing);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ContentFittingDialog(content, kKeyFilesEditorWidth));
    // Ties the dialog to its content's size hint, so it grows and shrinks as rows and the error
    // text come and go.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    connect(addFiles_, &QPushButton::clicked, this, &KeyFilesEditor::addFiles);
    connect(addFolder_, &QPushButton::clicked, this, &KeyFilesEditor::addFolder);
    connect(clear_, &QPushButton::clicked, this, &KeyFilesEditor::clearList);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(ok_, &QPushButton::clicked, this, &KeyFilesEditor::confirm);
    // Must come last: rebuild() uses the row layout, the buttons, the progress bar and the error
    // label.
    rebuild();
}

void KeyFilesEditor::addFiles() { choose(KeyFileBatch::Mode::files); }
void KeyFilesEditor::addFolder() { choose(KeyFileBatch::Mode::folder); }

void KeyFilesEditor::clearList() {
    // The buttons are disabled during a batch, but these actions are public and can be called
    // directly, so each one checks the flag itself.
    if (processing_) return;
    selected_.clear();
    rebuild();
}

void KeyFilesEditor::remove(const Uuid& id) {
    if (processing_) return;
    // Matches by id, not by path, so only the entry whose button was pressed goes, even if another
    // one has the same path.
    std::erase_if(selected_, [&](const StorageKeyFileSelection& selection) { return selection.id == id; });
    rebuild();
}

// The list is handed over before accept(), so the caller already has it when the dialog reports
// its acceptance. An empty list is handed over too.
void KeyFilesEditor::confirm() {
    if (processing_) return;
    if (apply_) apply_(selected_);
    accept();
}

// Starts the coroutine and returns at its first suspension. The lambda captures nothing on
// purpose: parameters are kept in the coroutine frame, whereas captures would die with the
// temporary lambda while the coroutine still needs them. The editor is held by a guarded pointer
// because it may be deleted during either wait.
void KeyFilesEditor::choose(KeyFileBatch::Mode mode) {
    if (processing_ || !panels_) return;
    [](QPointer<KeyFilesEditor> self, std::shared_ptr<FilePanelPresenter> panels,
       KeyFileBatch::Mode mode) -> QCoro::Task<> {
        FilePanelRequest request;
        request.title = mode == KeyFileBatch::Mode::folder ? "Select folder with key files" : "Select key files";
        request.mode =
            mode == KeyFileBatch::Mode::folder ? FilePanelRequest::Mode::folder : FilePanelRequest::Mode::files;
        std::vector<std::string> chosen = co_await panels->choose(std::move(request));
        if (self.isNull() || chosen.empty()) co_return;
        // Set only once there is a choice, so a cancelled panel leaves the list, the last error
        // and the buttons as they were.
        self->processing_ = true;
        self->errorMessage_.reset();
        self->rebuild();
        // Taken in the same normalised form that makeKeyFileSelections() compares with.
        std::set<std::string> listed;
        for (const StorageKeyFileSelection& selection : self->selected_) {
            listed.insert(listedKeyFilePath(selection.url));
        }
        // Owns copies of everything it needs, so the work never touches the editor and can outlive
        // it.
        auto make = [batch = KeyFileBatch{mode, std::move(chosen)}, listed = std::move(listed)] {
            return makeKeyFileSelections(batch, listed);
        };
        std::vector<StorageKeyFileSelection> added;
        // Keeps the exception until the editor is known to exist; success and failure then pass
        // the same check.
        std::exception_ptr failure;
        try {
            added = co_await runBlockingWork(WorkPriority::userInitiated, std::move(make));
        } catch (...) {
            failure = std::current_exception();
        }
        if (self.isNull()) co_return;
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                self->errorMessage_ = userFacingErrorText(error);
            }
        } else {
            // New entries go after the present ones, in batch order. A failed batch adds nothing
            // and only sets the message.
            for (StorageKeyFileSelection& selection : added) self->selected_.push_back(std::move(selection));
        }
        // The flag must be cleared before rebuild(), which reads it to enable the buttons. The
        // signal comes last so that its receivers see the finished state; a cancelled panel sends
        // none.
        self->processing_ = false;
        self->rebuild();
        Q_EMIT self->batchEnded();
    }(QPointer<KeyFilesEditor>(this), panels_, mode);
}

// Has to follow every change to selected_, processing_ or errorMessage_, as nothing else brings
// the widgets up to date.
void KeyFilesEditor::rebuild() {
    while (QLayoutItem* item = rows_->takeAt(0)) {
        // The row may hold the Remove button whose click led here, so it is deleted later, after
        // its signal has returned. The layout item is no longer owned by the layout and is deleted
        // directly.
        if (QWidget* row = item->widget()) row->deleteLater();
        delete item;
    }
    if (selected_.empty()) {
        auto* none = new QLabel(QStringLiteral("No key files selected"));
        none->setForegroundRole(QPalette::PlaceholderText);
        rows_->addWidget(none);
    }
    for (const StorageKeyFileSelection& selection : selected_) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* path = new MiddleElidedLabel(QString::fromStdString(selection.url), 2);
        line->addWidget(path, 1);
        auto* remove = new QPushButton(QStringLiteral("Remove"));
        remove->setAutoDefault(false);
        remove->setEnabled(!processing_);
        remove->setAccessibleDescription(QString::fromStdString(selection.url));
        // Captures the id by value: the loop's reference would dangle once the list changes.
        connect(remove, &QPushButton::clicked, this, [this, id = selection.id] { this->remove(id); });
        line->addWidget(remove);
        rows_->addWidget(row);
    }
    addFiles_->setEnabled(!processing_);
    addFolder_->setEnabled(!processing_);
    clear_->setEnabled(!processing_ && !selected_.empty());
    cancel_->setEnabled(!processing_);
    ok_->setEnabled(!processing_);
    progress_->setVisible(processing_);
    error_->setVisible(errorMessage_.has_value());
    error_->setText(QString::fromStdString(errorMessage_.value_or("")));
}

}  // namespace tessarine
