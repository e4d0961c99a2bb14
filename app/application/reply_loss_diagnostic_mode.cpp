/*
 * Runs the reply-loss diagnostic inside a minimal QApplication and turns its report into one
 * printed line and an exit status. The task is started before the event loop and ends the process
 * itself once the report is there.
 */
#include "app/application/reply_loss_diagnostic_mode.h"

#include <QApplication>

#include "app/runtime/clock.h"
#include "app/runtime/main_actor.h"
#include "app/shell/exfat_diagnostic_modes.h"
#include "app/shell/process_end.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/shell/live_managed_reply_loss_services.h"

namespace tessarine {
namespace {

QCoro::Task<> replyLossTask(std::string folder, AlertPresenter& presenter) {
    // Lives in the coroutine's frame, so the reference given to the diagnostic stays valid across
    // the await.
    LiveManagedReplyLossServices services(presenter);
    auto running = runManagedReplyLossDiagnostic(std::move(folder), services);
    const ManagedReplyLossReport report = co_await std::move(running);
    endManagedReplyLossDiagnostic(report);
}

}  // namespace

void endManagedReplyLossDiagnostic(const ManagedReplyLossReport& report) {
    printLineFlushed(diagnosticReportLine([&] { return encodeJSON(report); }));
    endProcess(report.passed ? 0 : 1);
}

void runManagedReplyLossDiagnosticWindows(int argc, char** argv, std::string folder) {
    QApplication application(argc, argv);
    registerMainActor();
    LiveClock clock;
    QtAlertPresenter presenter(clock);
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle. `clock` and `presenter` stay alive because this function never returns.
    replyLossTask(std::move(folder), presenter);
    QApplication::exec();
    endProcess(1);
}

}  // namespace tessarine
