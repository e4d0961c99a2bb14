// The modes' coroutines resume through the event loop of a QCoreApplication.
// The test thread is not made the main thread: tests here call operations
// that refuse it, as the modes' pool threads do.

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

class SelfCheckQtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "tessarine_app_shell_selfcheck_tests";
        static char* argv[] = {name, nullptr};
        application_ = new QCoreApplication(argc, argv);
    }
    void TearDown() override {
        delete application_;
        application_ = nullptr;
    }

private:
    QCoreApplication* application_ = nullptr;
};

const auto* const selfCheckQtEnvironment = ::testing::AddGlobalTestEnvironment(new SelfCheckQtEnvironment);

}  // namespace
