/*
 * Starts polkit's text agent as a child process for a person at a terminal and ties its life to
 * the returned object. A pipe tells when the agent has registered, so an approval asked for after
 * the return can find it. Destroying the object ends the child and collects it.
 */
#include "app/protection/polkit_text_agent.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files/unique_fd.h"
#include "platform/ipc/peer_process.h"

extern char** environ;

namespace tessarine {
namespace {

constexpr const char* kTextAgent = "/usr/bin/pkttyagent";
// How long polkit may take to take the agent.
constexpr int kRegistrationMilliseconds = 5'000;

}  // namespace

std::unique_ptr<PolkitTextAgent> PolkitTextAgent::forTerminal() {
    // On a desktop its own agent asks: an agent of this process would take
    // the question from it.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty does not count as a display.
    if ((display && *display) || (wayland && *wayland)) return nullptr;
    if (!::isatty(STDIN_FILENO) || ::access(kTextAgent, X_OK) != 0) return nullptr;
    // The start time goes with the process number, so that a later process given the same number
    // is not taken for this one.
    const auto start = processStartTicks(::getpid());
    if (!start) return nullptr;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return nullptr;
    UniqueFd readEnd(ready[0]);
    UniqueFd writeEnd(ready[1]);
    // The agent closes descriptor 3 once polkit has it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends close on exec; the copy at descriptor 3 does not, so it is the one the agent
    // keeps.
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
    const std::string subject = std::to_string(::getpid()) + "," + std::to_string(*start);
    std::string program = kTextAgent, process = "--process", notify = "--notify-fd", three = "3";
    char* argv[] = {program.data(), process.data(), const_cast<char*>(subject.c_str()),
                    notify.data(),  three.data(),   nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, kTextAgent, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the agent's closing of its own would cause no hang-up
    // and the poll below would last its full time.
    writeEnd.reset();
    if (spawned != 0) return nullptr;
    auto agent = std::make_unique<PolkitTextAgent>(pid);
    pollfd registered{readEnd.get(), POLLIN, 0};
    // poll reports a hang-up without being asked for it, so the agent's closing of the descriptor
    // or its exit ends the wait. A signal starts the wait over with the full time.
    while (::poll(&registered, 1, kRegistrationMilliseconds) < 0 && errno == EINTR) {
    }
    return agent;
}

PolkitTextAgent::~PolkitTextAgent() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Waiting collects the child, so no zombie is left; a signal during the wait only repeats it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace tessarine
