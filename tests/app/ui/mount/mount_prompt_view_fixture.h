#pragma once

// A mount prompt view shown on the test display over a PromptFixture, and
// the keys a person presses in it.

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <memory>
#include <string>

#include "app/runtime/user_defaults_observer.h"
#include "app/ui/dialogs/password_field.h"
#include "app/ui/mount/mount_prompt_view.h"
#include "tests/app/ui/mount/mount_prompt_fixture.h"
#include "tests/support/scripted_alert_presenter.h"

namespace tessarine::testing {

struct ViewFixture {
    explicit ViewFixture(std::string path = "/srv/storages/X.TVC") : prompt(std::move(path)) {
        model = prompt.makeLocal();
        makeView();
    }
    explicit ViewFixture(CloudObjectLocator locator) {
        model = prompt.makeCloud(std::move(locator));
        makeView();
    }
    void makeView() {
        defaults =
            std::make_shared<UserDefaultsObserver>(std::filesystem::path(prompt.folder.path()) / "settings.json");
        MountPromptView::Services services{prompt.panels, alerts, defaults};
        view = std::make_unique<MountPromptView>(*model, services);
        view->setWindowTitle(QStringLiteral("Mount"));
        view->show();
        pumpUntil([&] { return !model->isCheckingSource(); });
    }

    // Lets the layout and the window settle, as a person looking would.
    void settle() {
        for (int turn = 0; turn < 50; ++turn) QApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    // A key pressed where the focus is (the password field when none is).
    void key(int key, const QString& text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = view->focusWidget() ? view->focusWidget() : &view->passwordField();
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        QApplication::sendEvent(target, &release);
    }
    void type(const QString& text) {
        for (const QChar c : text) key(0, QString(c));
    }

    PromptFixture prompt;
    std::shared_ptr<ScriptedAlertPresenter> alerts = std::make_shared<ScriptedAlertPresenter>();
    std::shared_ptr<UserDefaultsObserver> defaults;
    std::unique_ptr<MountPromptModel> model;
    std::unique_ptr<MountPromptView> view;
};

}  // namespace tessarine::testing
