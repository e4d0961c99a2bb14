#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/runtime/main_actor.h"

namespace tessarine {
namespace {

// Native session tests run on a Qt main actor, as the application does.
class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "tessarine_app_volumes_native_tests";
        static char* argv[] = {name, nullptr};
        application_ = new QCoreApplication(argc, argv);
        registerMainActor();
    }
    void TearDown() override {
        delete application_;
        application_ = nullptr;
    }

private:
    QCoreApplication* application_ = nullptr;
};

const auto* const qtApplicationEnvironment = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace
}  // namespace tessarine
