#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace tessarine::test {

// Tests of main-actor code run on a Qt main actor, as the application does:
// one QCoreApplication for the whole test executable, named after it.
// Executables whose tests call operations that refuse the main thread (as the
// command-line modes' pool threads do) keep its event loop but register no
// main actor.
class QtMainActorEnvironment : public ::testing::Environment {
public:
    enum class MainActor { registered, none };
    explicit QtMainActorEnvironment(char* executableName, MainActor mainActor = MainActor::registered)
        : name_(executableName), mainActor_(mainActor) {}
    void SetUp() override;
    void TearDown() override;

private:
    char* name_;
    MainActor mainActor_;
    QCoreApplication* application_ = nullptr;
};

}  // namespace tessarine::test
