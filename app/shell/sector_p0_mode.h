#pragma once

// The front end of "--tvc-sector-p0": the password line from standard
// input, the diagnostic, then the activity log and the PASS line (exit 0) or
// the log and "sector P0 failed: <description>" (exit 1).

#include <QCoro/QCoroTask>

#include <functional>
#include <string>
#include <string_view>

#include "app/shell/command_line_password.h"

namespace tessarine {

// The diagnostic's body (path, password, block transport, read-only): the
// PASS line, or it throws.
using SectorP0Diagnostic =
    std::function<QCoro::Task<std::string>(std::string path, CommandLinePassword password, bool block, bool readOnly)>;

// Reads one password line from `fd`, runs the diagnostic and prints the text
// of `activityLog` and then its line or failure line through `print` (on a
// pool thread); answers the exit status.
QCoro::Task<int> runSectorP0Mode(SectorP0Diagnostic diagnostic, std::function<std::string()> activityLog,
                                 std::string path, bool block, bool readWrite,
                                 std::function<void(std::string_view)> print, int fd);

}  // namespace tessarine
