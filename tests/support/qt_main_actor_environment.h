#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "app/runtime/main_actor.h"

namespace tessarine::test {

// Tests of main-actor code run on a Qt main actor, as the application does:
// one QCoreApplication for the whole test executable, named after it.
class QtMainActorEnvironment : public ::testing::Environment {
public:
    explicit QtMainActorEnvironment(char* executableName) : name_(executableName) {}
    void SetUp() override {
        static int argc = 1;
        static char* argv[] = {name_, nullptr};
        application_ = new QCoreApplication(argc, argv);
        registerMainActor();
    }
    void TearDown() override {
        delete application_;
        application_ = nullptr;
    }

private:
    char* name_;
    QCoreApplication* application_ = nullptr;
};

}  // namespace tessarine::test
