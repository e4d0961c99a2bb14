#pragma once

// The end of "--diagnose-managed-reply-loss" as a process: its report is all
// it prints.

#include "app/ui/shell/managed_reply_loss_diagnostic.h"

namespace tessarine {

// Prints the report's line (keys sorted) and ends the process: 0 when the
// run passed, else 1.
[[noreturn]] void endManagedReplyLossDiagnostic(const ManagedReplyLossReport& report);

}  // namespace tessarine
