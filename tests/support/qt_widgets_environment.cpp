#include "tests/support/qt_widgets_environment.h"

#include <cstdio>

#include "app/runtime/main_actor.h"

namespace tessarine::test {

void QtWidgetsEnvironment::SetUp() {
    display_ = std::make_unique<tessarine::testing::PrivateXDisplay>();
    platform_ = std::make_unique<tessarine::testing::ScopedEnvironment>();
    // Qt's X11 platform reaches for the session bus on start (the
    // accessibility bus): the windows here talk to no bus of the user's, and
    // no half-open connection is left for the leak check at exit.
    platform_->set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (display_->running()) {
        platform_->set("QT_QPA_PLATFORM", "xcb");
    } else if (display_->missing()) {
        std::fprintf(stderr, "%s: windows drawn off screen: %s\n", name_, display_->failure().c_str());
        platform_->set("QT_QPA_PLATFORM", "offscreen");
    } else {
        // A test run without its windows would not show what a person sees.
        GTEST_FAIL() << "no private X server: " << display_->failure();
    }
    static int argc = 1;
    static char* argv[] = {name_, nullptr};
    application_ = new QApplication(argc, argv);
    registerMainActor();
}

void QtWidgetsEnvironment::TearDown() {
    // The application's connection closes before its server stops.
    delete application_;
    application_ = nullptr;
    display_.reset();
    platform_.reset();
}

}  // namespace tessarine::test
