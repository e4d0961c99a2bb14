#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <string>
#include <string_view>

#include "app/shell/command_line_volumes.h"

namespace tessarine {

// Where a mode's lines go (one call per line, no newline in the text).
using LinePrinter = std::function<void(std::string_view line)>;

// The command-line mount: a file that cannot be mounted is refused with
// "error: ..." at once; else the password by the command-line rule, a mount
// that never reveals the volume, then the activity log and "mounted at MP"
// (status 0) or "error: ..." and a "still mounted at MP" line for each mount
// the failure left (status 1). Answers the exit status.
QCoro::Task<int> runCommandLineMount(CommandLineVolumes& volumes, std::string path, bool readOnly, LinePrinter print);

// The command-line eject of a native raw namespace mount or of a storage
// file's mount; one line, "ejected ..." (status 0) or "error: ..." naming the
// path (status 1).
QCoro::Task<int> runCommandLineEject(CommandLineVolumes& volumes, std::string path, LinePrinter print);

}  // namespace tessarine
