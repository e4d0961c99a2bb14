#pragma once

// polkit's text agent for this process while an approval is asked, for a
// person at a terminal outside a desktop (a console, ssh), whose session has
// no agent of its own: the administrator's password prompt that the
// protection service has polkit ask for then reaches them on the terminal.

#include <sys/types.h>

#include <memory>

namespace tessarine {

class PolkitTextAgent {
public:
    // Started when standard input is a terminal, no display is named and
    // pkttyagent is installed, and returned once polkit has it (or it gave
    // up); none otherwise.
    static std::unique_ptr<PolkitTextAgent> forTerminal();

    explicit PolkitTextAgent(pid_t pid) noexcept : pid_(pid) {}
    // Stops the agent and waits for it.
    ~PolkitTextAgent();
    PolkitTextAgent(const PolkitTextAgent&) = delete;
    PolkitTextAgent& operator=(const PolkitTextAgent&) = delete;

private:
    pid_t pid_;
};

}  // namespace tessarine
