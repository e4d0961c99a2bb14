#pragma once

#include <string_view>

namespace tessarine {

// Writes `text` and a newline on standard output (buffered until the end).
void printLine(std::string_view text);
// The same, then flushes standard output, so that a pipe's reader sees it now.
void printLineFlushed(std::string_view text);
// Writes `text` on standard error as it stands.
void writeStandardError(std::string_view text);

// Every mode ends the process here: the terminal gets its settings back,
// standard output and standard error are flushed, and the process exits
// with `status` at once, from any thread.
[[noreturn]] void endProcess(int status);

}  // namespace tessarine
