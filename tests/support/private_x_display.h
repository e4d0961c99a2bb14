#pragma once

// A private X server for tests of real windows: Xvfb on a display of its own,
// reachable only through this machine's local sockets.

#include <sys/types.h>

#include <string>

#include "tests/support/scoped_environment.h"

namespace tessarine::testing {

// Starts Xvfb and points DISPLAY at it for the scope; the server is stopped
// by its process id when the object goes, and by the kernel should the test
// process die first.
class PrivateXDisplay {
public:
    PrivateXDisplay();
    ~PrivateXDisplay();
    PrivateXDisplay(const PrivateXDisplay&) = delete;
    PrivateXDisplay& operator=(const PrivateXDisplay&) = delete;

    bool running() const { return pid_ > 0; }
    // True when no Xvfb is installed: the one failure a test may work around.
    bool missing() const { return missing_; }
    // ":N" while running.
    const std::string& name() const { return name_; }
    // Why there is no server; empty while running.
    const std::string& failure() const { return failure_; }

private:
    void start(const std::string& program);

    pid_t pid_ = -1;
    bool missing_ = false;
    std::string name_;
    std::string failure_;
    ScopedEnvironment environment_;
};

}  // namespace tessarine::testing
