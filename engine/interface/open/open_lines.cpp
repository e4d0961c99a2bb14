/*
 * Formats the log lines of an open from the calling thread's trace, so both functions must run on
 * the thread that carries out the open. The request and trace number at the head of each line tie
 * the lines of one open together.
 */
#include "engine/interface/open/open_lines.h"

#include "engine/interface/c/open_log.h"
#include "engine/interface/c/open_trace.h"

namespace tessarine::bridge {

void logOpeningOptions(bool writable, bool keyFiles, bool backup, bool privateKeys) noexcept {
    const OpenTrace& trace = currentOpenTrace();
    openLog(LogLevel::info,
            "schema=2 request=%s trace=%llu stage=opening_options writable=%d key_files_selected=%d backup_selected=%d "
            "private_key_selected=%d factor_requirement=not_exposed",
            trace.request, static_cast<unsigned long long>(trace.number), writable, keyFiles, backup, privateKeys);
}

// The info line needs both values to be 0. A return of -2 with ioErrno -1 prints sdk_return=-2
// io_errno_available=0 io_errno=0; with ioErrno 5 the last two become 1 and 5.
void logEngineStep(const char* step, int32_t engineReturn, int32_t ioErrno) noexcept {
    const OpenTrace& trace = currentOpenTrace();
    auto number = static_cast<unsigned long long>(trace.number);
    if (engineReturn != 0 || ioErrno != 0)
        openLog(LogLevel::error,
                "schema=2 request=%s trace=%llu stage=%s sdk_return=%d io_errno_available=%d io_errno=%d",
                trace.request, number, step, engineReturn, ioErrno >= 0, ioErrno > 0 ? ioErrno : 0);
    else
        openLog(LogLevel::info, "schema=2 request=%s trace=%llu stage=%s sdk_return=0 io_errno_available=1 io_errno=0",
                trace.request, number, step);
}

}  // namespace tessarine::bridge
