/*
 * Creates the one QCoreApplication before the tests run and deletes it after them.
 */
#include "tests/support/qt_main_actor_environment.h"

#include "app/runtime/main_actor.h"

namespace tessarine::test {

void QtMainActorEnvironment::SetUp() {
    // The application keeps references to both, so they must outlive this call.
    static int argc = 1;
    static char* argv[] = {name_, nullptr};
    application_ = new QCoreApplication(argc, argv);
    if (mainActor_ == MainActor::registered) registerMainActor();
}

void QtMainActorEnvironment::TearDown() {
    delete application_;
    application_ = nullptr;
}

}  // namespace tessarine::test
