#include "app/shell/command_line_password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/crypto/base/secure_memory.h"
#include "platform/files/write_all.h"

namespace tessarine {
namespace {

std::mutex& takenMutex() {
    static std::mutex mutex;
    return mutex;
}
std::optional<CommandLinePassword>& takenPassword() {
    static std::optional<CommandLinePassword> password;
    return password;
}

// The terminal's settings while a prompt holds echo off; the signal handler
// reads them, so they live outside any object.
struct termios savedTerminal;
volatile sig_atomic_t echoTurnedOff = 0;
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[std::size(kRestoringSignals)];

extern "C" void restoreTerminalAndDie(int signal) {
    if (echoTurnedOff) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        echoTurnedOff = 0;
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Echo off for the life of the object; back on at its end and on the signals
// that end the process.
class EchoOff {
public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
        struct sigaction action {};
        action.sa_handler = restoreTerminalAndDie;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kRestoringSignals); ++i)
            sigaction(kRestoringSignals[i], &action, &previousActions[i]);
        struct termios quiet = savedTerminal;
        quiet.c_lflag &= tcflag_t(~ECHO);
        quiet.c_lflag |= ECHONL;  // the user's Enter still moves to a new line
        echoTurnedOff = 1;
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) echoTurnedOff = 0;
        active_ = true;
    }
    ~EchoOff() {
        if (!active_) return;
        restoreTerminalAfterPrompt();
        for (size_t i = 0; i < std::size(kRestoringSignals); ++i)
            sigaction(kRestoringSignals[i], &previousActions[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool active_ = false;
};

}  // namespace

CommandLinePassword::CommandLinePassword(CommandLinePassword&& other) noexcept { *this = std::move(other); }

CommandLinePassword& CommandLinePassword::operator=(CommandLinePassword&& other) noexcept {
    if (this != &other) {
        bytes_.clear();
        if (other.bytes_.length() > 0) bytes_.append(other.bytes_.data(), other.bytes_.length());
        other.wipe();
    }
    return *this;
}

std::string_view CommandLinePassword::text() const noexcept {
    if (!bytes_.data()) return {};
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), size_t(bytes_.length()));
}

bool CommandLinePassword::append(std::string_view bytes) {
    if (bytes.empty()) return true;
    return bytes_.append(bytes.data(), int32_t(bytes.size())) == int32_t(bytes.size());
}

void takeEnvironmentPassword() {
    char* value = std::getenv(kPasswordVariable);
    if (!value) return;
    CommandLinePassword password;
    password.append(value);
    secure_wipe(value, std::strlen(value));
    ::unsetenv(kPasswordVariable);
    std::lock_guard lock(takenMutex());
    takenPassword() = std::move(password);
}

CommandLinePassword readPasswordLine(int fd) {
    CommandLinePassword line;
    bool pendingReturn = false;
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (byte == '\n') {
            pendingReturn = false;
            break;
        }
        if (pendingReturn) line.append("\r");
        pendingReturn = byte == '\r';
        if (!pendingReturn) line.append(std::string_view(&byte, 1));
        byte = 0;
    }
    // A carriage return that no line feed followed belongs to the password.
    if (pendingReturn) line.append("\r");
    return line;
}

CommandLinePassword commandLinePassword() {
    {
        std::lock_guard lock(takenMutex());
        if (auto& taken = takenPassword()) {
            CommandLinePassword password = std::move(*taken);
            taken.reset();
            return password;
        }
    }
    if (::isatty(STDIN_FILENO)) {
        // Echo goes off before the prompt shows, so nothing typed after it echoes.
        EchoOff echoOff;
        const std::string_view prompt = "Password: ";
        writeAll(STDERR_FILENO, prompt.data(), prompt.size());
        return readPasswordLine(STDIN_FILENO);
    }
    return readPasswordLine(STDIN_FILENO);
}

void restoreTerminalAfterPrompt() noexcept {
    if (echoTurnedOff) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        echoTurnedOff = 0;
    }
}

}  // namespace tessarine
