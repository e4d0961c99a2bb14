#pragma once

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/private_x_display.h"
#include "tests/support/scoped_environment.h"

namespace tessarine::test {

// Tests of windows show them as a person sees them: one QApplication for the
// whole test executable on Qt's X11 platform, drawing on a private X server
// that lives as long as the executable's tests. Without Xvfb installed the
// windows are drawn off screen, and the log says why.
class QtWidgetsEnvironment : public ::testing::Environment {
public:
    explicit QtWidgetsEnvironment(char* executableName) : name_(executableName) {}
    void SetUp() override;
    void TearDown() override;

private:
    char* name_;
    std::unique_ptr<tessarine::testing::PrivateXDisplay> display_;
    std::unique_ptr<tessarine::testing::ScopedEnvironment> platform_;
    QApplication* application_ = nullptr;
};

}  // namespace tessarine::test
