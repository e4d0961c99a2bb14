/*
 * Ties a masked line edit to a model through callbacks in one direction and setBoundText() in the
 * other. Edits, committed input-method text, Return and loss of focus all go out through
 * handToModel(), while composing_ holds back edits and model updates during a composition. A wish
 * for focus is kept in wantsFocus_ and tried again when the field is shown or enabled. Clearing,
 * hiding and destruction empty the field through dropText().
 */
#include "app/ui/dialogs/password_field.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QInputMethodEvent>
#include <QKeyEvent>

#include "base/memory/wipe_secret.h"

namespace tessarine {
namespace {

// What assistive technology reads of the field: its name and that it holds
// a password, never its text or its length.
class PasswordFieldAccessible final : public QAccessibleWidget {
public:
    explicit PasswordFieldAccessible(QWidget* field) : QAccessibleWidget(field, QAccessible::EditableText) {}
    QString text(QAccessible::Text kind) const override {
        // Only the value is withheld; the name and the other texts still come from the base class.
        if (kind == QAccessible::Value) return {};
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.passwordEdit = true;
        state.editable = true;
        return state;
    }
    // Offers no further interface, the text interface included, through which characters or a
    // length could be asked for.
    void* interface_cast(QAccessible::InterfaceType) override { return nullptr; }
};

// Null lets Qt go on to its other factories, so other widgets keep their usual interfaces.
QAccessibleInterface* passwordFieldAccessible(const QString& key, QObject* object) {
    if (key != QLatin1String(PasswordField::staticMetaObject.className())) return nullptr;
    auto* field = qobject_cast<PasswordField*>(object);
    return field ? new PasswordFieldAccessible(field) : nullptr;
}

}  // namespace

PasswordField::PasswordField(QWidget* parent) : QLineEdit(parent) {
    // A static initialiser runs once, so the factory is installed a single time however many
    // fields are made.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(passwordFieldAccessible);
        return true;
    }();
    (void)factoryInstalled;
    setEchoMode(QLineEdit::Password);
    // Qt turns input methods off for hidden text; every layout and input
    // method is to work here.
    setAttribute(Qt::WA_InputMethodEnabled, true);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    setPlaceholderText(QStringLiteral("Password"));
    setAccessibleName(QStringLiteral("Password"));
    setDragEnabled(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    // textEdited reports the user's edits but not setText(), so an update from the model is not
    // sent back to it.
    connect(this, &QLineEdit::textEdited, this, [this] {
        if (!composing_) handToModel();
    });
}

PasswordField::~PasswordField() {
    onSubmit = nullptr;
    onTextChanged = nullptr;
    dropText();
}

// The view points into a local buffer that is wiped on return, so a receiver has to copy what it
// wants to keep. Empty text is handed over as well.
void PasswordField::handToModel() {
    if (!onTextChanged) return;
    QByteArray bytes = text().toUtf8();
    onTextChanged(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    wipeSecret(bytes);
}

// Also ends any composition: with the flag left set, setBoundText() would go on ignoring the
// model.
void PasswordField::dropText() {
    // setText forgets the undo history; clear() would keep it.
    composing_ = false;
    QLineEdit::setText(QString());
}

void PasswordField::setBoundText(std::string_view text) {
    if (composing_) return;
    QByteArray current = this->text().toUtf8();
    // When the model returns what was just typed, setting it again would move the cursor to the
    // end; the comparison avoids that.
    const bool same = std::string_view(current.constData(), static_cast<size_t>(current.size())) == text;
    wipeSecret(current);
    if (same) return;
    if (text.empty()) {
        dropText();
        return;
    }
    QLineEdit::setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void PasswordField::setWantsFocus(bool wants) {
    wantsFocus_ = wants;
    takeFocusIfWanted();
}

// If the field cannot take focus yet, the wish stays set, and showEvent() or changeEvent() tries
// again.
void PasswordField::takeFocusIfWanted() {
    if (!wantsFocus_ || !isEnabled() || !isVisible() || hasFocus()) return;
    setFocus(Qt::OtherFocusReason);
}

void PasswordField::inputMethodEvent(QInputMethodEvent* event) {
    // Runs while composing_ still has its old value. When a composition ends, the textEdited sent
    // from here is therefore held back, and the committed text is handed over below, once the flag
    // is clear.
    QLineEdit::inputMethodEvent(event);
    composing_ = !event->preeditString().isEmpty();
    if (!composing_ && !event->commitString().isEmpty()) handToModel();
}

void PasswordField::keyPressEvent(QKeyEvent* event) {
    // Escape belongs to the window (its Cancel).
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (returnKey && !composing_ && isEnabled()) {
        handToModel();
        if (onSubmit) {
            // The submit may destroy the field: hold the action, not the field.
            std::function<void()> submit = onSubmit;
            event->accept();
            submit();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void PasswordField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    if (onFocusChanged) onFocusChanged(true);
}

void PasswordField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // The end of editing hands the text over whatever its state.
    handToModel();
    // Without this, a field the user has left would take the focus back when next shown or
    // enabled.
    wantsFocus_ = false;
    if (onFocusChanged) onFocusChanged(false);
}

void PasswordField::showEvent(QShowEvent* event) {
    QLineEdit::showEvent(event);
    takeFocusIfWanted();
}

void PasswordField::hideEvent(QHideEvent* event) {
    QLineEdit::hideEvent(event);
    // A spontaneous hide comes from the window system, such as minimising, and keeps the text; a
    // hide by the program drops it. The model is not told, since setText() sends no textEdited.
    if (!event->spontaneous()) dropText();
}

void PasswordField::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::EnabledChange) takeFocusIfWanted();
}

}  // namespace tessarine
