#include <gtest/gtest.h>

#include <QApplication>

#include "app/runtime/main_actor.h"

namespace {

// Windows of these tests are drawn off screen: one QApplication for the
// executable, on the offscreen platform unless another is asked for.
class QtWidgetsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tessarine_app_ui_tests";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
        tessarine::registerMainActor();
    }
    void TearDown() override {
        delete application_;
        application_ = nullptr;
    }

private:
    QApplication* application_ = nullptr;
};

const auto* const uiWidgetsEnvironment = ::testing::AddGlobalTestEnvironment(new QtWidgetsEnvironment);

}  // namespace
