#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/runtime/main_actor.h"

namespace tessarine {
namespace {

// The volume manager lives on a Qt main actor, as in the application.
class VolumesQtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "tessarine_app_volumes_tests";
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

const auto* const volumesQtEnvironment = ::testing::AddGlobalTestEnvironment(new VolumesQtEnvironment);

}  // namespace
}  // namespace tessarine
