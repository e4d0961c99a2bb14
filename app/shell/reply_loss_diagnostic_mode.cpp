/*
 * Prints the reply-loss report as one flushed line, then ends the process with its pass or fail
 * status.
 */
#include "app/shell/reply_loss_diagnostic_mode.h"

#include "app/shell/exfat_diagnostic_modes.h"
#include "app/shell/process_end.h"

namespace tessarine {

void endManagedReplyLossDiagnostic(const ManagedReplyLossReport& report) {
    printLineFlushed(diagnosticReportLine([&] { return encodeJSON(report); }));
    endProcess(report.passed ? 0 : 1);
}

}  // namespace tessarine
