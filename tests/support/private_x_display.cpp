#include "tests/support/private_x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tessarine::testing {
namespace {

// The executable `name` in PATH, or empty.
std::string programInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

std::string fileText(FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

// Waits for `pid` up to `limit`; true once it has been reaped.
bool reapedWithin(pid_t pid, std::chrono::milliseconds limit, int* status) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        pid_t done = ::waitpid(pid, status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace

PrivateXDisplay::PrivateXDisplay() {
    const std::string program = programInPath("Xvfb");
    if (program.empty()) {
        missing_ = true;
        failure_ = "Xvfb is not installed (scripts/install-deps installs it)";
        return;
    }
    start(program);
    if (!running()) return;
    environment_.set("DISPLAY", name_.c_str());
    // The server asks for no credentials: none of the user's are sent.
    environment_.set("XAUTHORITY", "/dev/null");
}

void PrivateXDisplay::start(const std::string& program) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        failure_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // Its messages, kept for the report should it fail to start.
    FILE* messages = std::tmpfile();
    // Xvfb takes the first display number that no other server holds and
    // writes it to the descriptor once it accepts clients: shards running at
    // once never race for a number. No TCP listener: local sockets only. No
    // reset when the last client leaves: clients that come and go (a tool,
    // a short connection) find the same server, its idle time running on.
    const std::string descriptor = std::to_string(ready[1]);
    std::vector<const char*> argv = {program.c_str(), "-displayfd", descriptor.c_str(), "-nolisten", "tcp", "-noreset",
                                     "-screen",       "0",          "1280x1024x24",     nullptr};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::fcntl(ready[1], F_SETFD, 0);
        int nothing = ::open("/dev/null", O_RDONLY);
        if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
        if (messages) {
            ::dup2(::fileno(messages), STDOUT_FILENO);
            ::dup2(::fileno(messages), STDERR_FILENO);
        }
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(ready[1]);
    if (pid < 0) {
        failure_ = std::string("fork: ") + std::strerror(errno);
        ::close(ready[0]);
        if (messages) std::fclose(messages);
        return;
    }

    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd wait{ready[0], POLLIN, 0};
        int polled = ::poll(&wait, 1, int(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char buffer[16];
        ssize_t n = ::read(ready[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        number.append(buffer, size_t(n));
    }
    ::close(ready[0]);

    const size_t digits = number.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos || number[digits] != '\n') {
        ::kill(pid, SIGKILL);
        int status = 0;
        reapedWithin(pid, std::chrono::seconds(5), &status);
        failure_ = "Xvfb named no display";
        if (messages) failure_ += ": " + fileText(messages);
    } else {
        pid_ = pid;
        name_ = ":" + number.substr(0, digits);
    }
    if (messages) std::fclose(messages);
}

PrivateXDisplay::~PrivateXDisplay() {
    if (!running()) return;
    int status = 0;
    ::kill(pid_, SIGTERM);
    if (!reapedWithin(pid_, std::chrono::seconds(5), &status)) {
        ::kill(pid_, SIGKILL);
        reapedWithin(pid_, std::chrono::seconds(5), &status);
    }
}

}  // namespace tessarine::testing
