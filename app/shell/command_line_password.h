#pragma once

#include <optional>
#include <string_view>

#include "engine/crypto/base/secure_bytes.h"

namespace tessarine {

// A password of a command-line mount, held in secure memory and wiped when it
// goes (or earlier, by wipe()).
class CommandLinePassword {
public:
    CommandLinePassword() = default;
    CommandLinePassword(CommandLinePassword&& other) noexcept;
    CommandLinePassword& operator=(CommandLinePassword&& other) noexcept;
    CommandLinePassword(const CommandLinePassword&) = delete;
    CommandLinePassword& operator=(const CommandLinePassword&) = delete;

    std::string_view text() const noexcept;
    bool append(std::string_view bytes);
    void wipe() noexcept { bytes_.clear(); }

private:
    cSecureBytes bytes_;
};

inline constexpr const char* kPasswordVariable = "TVM_PASSWORD";

// Moves TVM_PASSWORD, when present (even empty), out of the environment into
// secure memory, and wipes the value the environment held, so that neither a
// child nor a reader of this process's environment finds it. Call at entry,
// before any thread or child starts.
void takeEnvironmentPassword();

// The password of a command-line mount: the one taken from the environment;
// else, when standard input is a terminal, one line read with "Password: " on
// standard error and echo off (restored on every way out, SIGINT and SIGTERM
// included); else one line of standard input. The line end (LF or CRLF) is
// removed; input that ends first gives the empty password. Reads nothing past
// the line. Blocking: runs off the main actor.
CommandLinePassword commandLinePassword();

// One line of `fd`, read byte by byte so that the rest stays unread.
CommandLinePassword readPasswordLine(int fd);

// Puts the terminal's settings back when a prompt has turned echo off (for
// ways out that do not pass through the prompt).
void restoreTerminalAfterPrompt() noexcept;

}  // namespace tessarine
