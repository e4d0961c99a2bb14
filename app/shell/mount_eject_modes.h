#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <string>
#include <string_view>

#include "app/shell/command_line.h"
#include "app/shell/command_line_volumes.h"

namespace tessarine {

// Where a mode's lines go (one call per line, no newline in the text).
using LinePrinter = std::function<void(std::string_view line)>;

// The command-line mount of `request.path` (absolute, as are the key paths):
// a file that cannot be mounted, or a key file or private key that cannot be
// chosen, is refused with "error: ..." at once; else the password by the
// command-line rule, a mount that never reveals the volume, then the activity
// log and "mounted at MP" (status 0) or "error: ..." and a "still mounted at
// MP" line for each mount the failure left (status 1). Answers the exit status.
QCoro::Task<int> runCommandLineMount(CommandLineVolumes& volumes, command_mode::Mount request, LinePrinter print);

// The command-line eject of a native raw namespace mount or of a storage
// file's mount; one line, "ejected ..." (status 0) or "error: ..." naming the
// path (status 1).
QCoro::Task<int> runCommandLineEject(CommandLineVolumes& volumes, std::string path, LinePrinter print);

}  // namespace tessarine
