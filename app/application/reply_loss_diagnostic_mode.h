#pragma once

// "--diagnose-managed-reply-loss" as a process: its alerts need windows, so
// it runs here on the windowed side; its report is all it prints.

#include <string>

#include "app/ui/shell/managed_reply_loss_diagnostic.h"

namespace tessarine {

// Prints the report's line (keys sorted) and ends the process: 0 when the
// run passed, else 1.
[[noreturn]] void endManagedReplyLossDiagnostic(const ManagedReplyLossReport& report);

// The diagnostic in its own application with windows for its alerts, over
// the prepared folder; the run ends the process, and so does a loop that
// returns (with 1).
[[noreturn]] void runManagedReplyLossDiagnosticWindows(int argc, char** argv, std::string folder);

}  // namespace tessarine
