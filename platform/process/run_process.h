#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessarine {

// What a child process left behind: its status and its combined output.
struct ProcessResult {
    // The child's exit code, or the number of the signal that ended it; one of
    // the two reserved statuses below when the runner failed it.
    int32_t status = 0;
    // Standard output and standard error as one text, decoded as UTF-8 (ill-formed
    // bytes become U+FFFD) and trimmed of white space and line breaks.
    std::string output;
    // Whether the child ended by exiting (not by a signal, a time-out or a
    // failed launch).
    bool exited = false;

    static constexpr int32_t kLaunchFailed = -1;
    static constexpr int32_t kTimedOut = -2;
};

// Runs `path` with `arguments` (argv[0] is the path itself; the runner adds
// nothing else), never through a shell. Standard input is /dev/null, standard
// output and standard error share one pipe, every other descriptor is closed,
// and the child leads a process group of its own.
//
// With a time-out, a child still running at the deadline gets SIGTERM (to its
// group), and SIGKILL to the group 2.0 s later; the answer is then kTimedOut.
// Reading stops at end of file, or 0.5 s after the child has ended (or after
// the SIGKILL) when a descendant still holds the pipe, so that no descendant
// can hold the call. Blocks the calling thread for the child's life; throws
// nothing but std::bad_alloc.
//
// With `standardError` (a descriptor open for writing, such as a log opened
// for appending), the child's standard error goes there instead and `output`
// holds its standard output alone.
ProcessResult runProcess(const std::string& path, const std::vector<std::string>& arguments,
                         std::optional<std::chrono::duration<double>> timeout = std::nullopt, int standardError = -1);

// Like runProcess, but holds only the last `keptBytes` bytes of the output
// while reading, so that a flooding child cannot exhaust memory. When more
// came, `output` is the repaired tail of it, trimmed at its end only (its
// first character may be a cut one, now U+FFFD).
ProcessResult runProcessKeepingTail(const std::string& path, const std::vector<std::string>& arguments,
                                    std::chrono::duration<double> timeout, size_t keptBytes);

// Trims the white space and line breaks of Unicode (the separators of
// category Z, U+0009 to U+000D and U+0085) from both ends of UTF-8 text.
std::string trimUnicodeWhitespace(std::string_view text);

}  // namespace tessarine
