/*
 * Checks that PasswordField gives its text to the bound model and to nobody else while it is
 * typed, composed, cut, undone, hidden and submitted. BoundField appends each reported text to
 * model, so the last entry is the latest report and an unchanged size means that nothing was
 * reported. Its helpers send key and input method events straight to the field, which needs no
 * keyboard and no real focus. setBoundText() goes the other way, from the model to the field.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

#include "app/ui/dialogs/password_field.h"

namespace tessarine {
namespace {

// A field bound to a recording model.
struct BoundField {
    BoundField() {
        // The view is copied into a string here, since the characters it points to need not
        // outlive the call. Both callbacks hold a pointer to this struct, so it must not be moved.
        field->onTextChanged = [this](std::string_view text) { model.emplace_back(text); };
        field->onSubmit = [this] { ++submits; };
        field->show();
    }
    void key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(field.get(), &press);
    }
    void type(const QString& text) {
        // Sends one UTF-16 unit per key press, which is enough for the plain letters used here.
        // The key code is 0 because the text alone says what was typed.
        for (const QChar c : text) key(0, Qt::NoModifier, QString(c));
    }
    void preedit(const QString& text) {
        // The event carries a pre-edit and no commit string, so the composition stays open until
        // commit() ends it.
        QInputMethodEvent event(text, {});
        QApplication::sendEvent(field.get(), &event);
    }
    void commit(const QString& text) {
        // A default event has an empty pre-edit, so sending it with a commit string both enters
        // the text and closes the composition.
        QInputMethodEvent event;
        event.setCommitString(text);
        QApplication::sendEvent(field.get(), &event);
    }

    std::unique_ptr<PasswordField> field = std::make_unique<PasswordField>();
    std::vector<std::string> model;
    int submits = 0;
};

TEST(PasswordField, CompositionNeverReachesTheModelAndIsNeverOverwritten) {
    BoundField bound;
    EXPECT_TRUE(bound.field->testAttribute(Qt::WA_InputMethodEnabled)) << "every input method works";
    EXPECT_EQ(bound.field->echoMode(), QLineEdit::Password);
    bound.type(QStringLiteral("ab"));
    EXPECT_EQ(bound.model.back(), "ab");
    const size_t before = bound.model.size();

    bound.preedit(QStringLiteral("かん"));
    EXPECT_TRUE(bound.field->isComposing());
    EXPECT_EQ(bound.model.size(), before) << "the pre-edit stays out of the model";
    bound.field->setBoundText("");
    EXPECT_EQ(bound.field->text(), QStringLiteral("ab")) << "a model update while composing leaves the field";
    EXPECT_TRUE(bound.field->isComposing());
    bound.key(Qt::Key_Return);
    EXPECT_EQ(bound.submits, 0) << "Return while composing is the input method's";

    bound.commit(QStringLiteral("漢"));
    EXPECT_FALSE(bound.field->isComposing());
    // The model receives the whole text and not just the committed piece: "ab" from before plus
    // the new character.
    EXPECT_EQ(bound.model.back(), "ab漢");
    bound.key(Qt::Key_Return);
    EXPECT_EQ(bound.submits, 1);

    bound.field->setEnabled(false);
    // Sending the event directly bypasses the focus, so the refusal has to come from the disabled
    // field itself.
    bound.key(Qt::Key_Enter);
    EXPECT_EQ(bound.submits, 1) << "a disabled field does not submit";
}

TEST(PasswordField, NothingLeavesTheFieldThroughClipboardAccessibilityOrUndo) {
    BoundField bound;
    QClipboard* clipboard = QApplication::clipboard();
    // A known text is put in first: if any of the copies or cuts below reached the clipboard, it
    // would be replaced.
    clipboard->setText(QStringLiteral("before"));
    bound.type(QStringLiteral("secret"));
    bound.key(Qt::Key_A, Qt::ControlModifier);
    bound.key(Qt::Key_C, Qt::ControlModifier);
    // The shortcut and the method are two ways to the same action, so both are tried, here and for
    // cut and undo.
    bound.field->copy();
    EXPECT_EQ(bound.field->text(), QStringLiteral("secret"));
    // Cutting deletes the selection and copies nothing.
    bound.key(Qt::Key_X, Qt::ControlModifier);
    bound.field->cut();
    EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
    EXPECT_FALSE(bound.field->dragEnabled());
    // The cut has emptied the field, so the text is typed again for the checks that follow.
    bound.type(QStringLiteral("secret"));

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(bound.field.get());
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->text(QAccessible::Value).isEmpty());
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Password"));
    EXPECT_TRUE(accessible->state().passwordEdit);
    // An empty value is not enough by itself, because the text interfaces can hand out characters
    // too. Both must be null.
    EXPECT_EQ(accessible->textInterface(), nullptr);
    EXPECT_EQ(accessible->editableTextInterface(), nullptr);

    // The model clears the password: no undo brings it back.
    bound.field->setBoundText("");
    EXPECT_TRUE(bound.field->text().isEmpty());
    bound.key(Qt::Key_Z, Qt::ControlModifier);
    bound.field->undo();
    EXPECT_TRUE(bound.field->text().isEmpty());

    // Hidden and shown again, the field holds nothing either.
    bound.type(QStringLiteral("again"));
    bound.field->hide();
    EXPECT_TRUE(bound.field->text().isEmpty());
    bound.field->undo();
    EXPECT_TRUE(bound.field->text().isEmpty());
}

TEST(PasswordField, ReturnHandsTheTextOverBeforeSubmittingAndADestroyedFieldSubmitsNothing) {
    BoundField bound;
    std::string atSubmit;
    // Replaces the handler set by BoundField, so it has to count submits itself. It notes what the
    // model held at the moment of submitting, which shows that the text was handed over first.
    bound.field->onSubmit = [&] {
        ++bound.submits;
        atSubmit = bound.model.empty() ? "" : bound.model.back();
    };
    bound.commit(QStringLiteral("пароль"));
    bound.key(Qt::Key_Return);
    EXPECT_EQ(atSubmit, "пароль");

    // A Return still on its way when the field goes is dropped.
    QApplication::postEvent(bound.field.get(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
    bound.field.reset();
    QApplication::processEvents();
    EXPECT_EQ(bound.submits, 1);
}

TEST(PasswordField, FocusWantedBeforeTheFieldIsShownArrivesWhenItIs) {
    QWidget window;
    auto* field = new PasswordField(&window);
    std::vector<bool> focus;
    field->onFocusChanged = [&](bool focused) { focus.push_back(focused); };
    // The window is not shown yet, so the wish cannot be met now and has to be remembered until it
    // is.
    field->setWantsFocus(true);
    EXPECT_FALSE(field->hasFocus());
    window.show();
    window.activateWindow();
    // Waits for at most 200 turns. The window's focusWidget() is asked instead of the field's
    // hasFocus(), because it does not depend on the window system making the window active.
    for (int turn = 0; turn < 200 && window.focusWidget() != field; ++turn) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(window.focusWidget(), field);
}

}  // namespace
}  // namespace tessarine
