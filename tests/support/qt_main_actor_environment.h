#pragma once

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace tessarine::test {

// Tests of main-actor code run on a Qt main actor, as the application does:
// one QCoreApplication for the whole test executable, named after it.
class QtMainActorEnvironment : public ::testing::Environment {
public:
    explicit QtMainActorEnvironment(char* executableName) : name_(executableName) {}
    void SetUp() override;
    void TearDown() override;

private:
    char* name_;
    QCoreApplication* application_ = nullptr;
};

}  // namespace tessarine::test
