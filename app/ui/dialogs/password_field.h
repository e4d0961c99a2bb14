#pragma once

#include <QLineEdit>

#include <functional>
#include <string_view>

namespace tessarine {

// The password entry: hidden text that accepts every keyboard layout and
// input method, bound to a model's password both ways. While an input
// method composes, neither direction runs, so a half-composed character
// never reaches the model and an update never destroys a composition.
// Return submits (after the model has the final text) unless composing.
// Hidden text is never copied, cut or dragged, and accessibility reads no
// value; text and undo history are dropped on clearing, hiding and
// destruction.
class PasswordField : public QLineEdit {
    Q_OBJECT

public:
    explicit PasswordField(QWidget* parent = nullptr);
    ~PasswordField() override;

    // The model's side. The field hands its text as UTF-8 bytes that are
    // wiped after the call.
    std::function<void(std::string_view text)> onTextChanged;
    std::function<void()> onSubmit;
    std::function<void(bool focused)> onFocusChanged;

    // Model to field: ignored while composing; equal text changes nothing.
    void setBoundText(std::string_view text);
    // Focus now when shown and enabled, else as soon as it can be.
    void setWantsFocus(bool wants);
    bool isComposing() const noexcept { return composing_; }

protected:
    void inputMethodEvent(QInputMethodEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void handToModel();
    void dropText();
    void takeFocusIfWanted();

    bool composing_ = false;
    bool wantsFocus_ = false;
};

}  // namespace tessarine
