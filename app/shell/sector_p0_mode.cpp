/*
 * Runs the sector diagnostic as a coroutine: blocking password input and printing go to pool
 * threads, and the outcome becomes one line and a status.
 */
#include "app/shell/sector_p0_mode.h"

#include <exception>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/shell/volume_manager_command_line.h"

namespace tessarine {

QCoro::Task<int> runSectorP0Mode(SectorP0Diagnostic diagnostic, std::function<std::string()> activityLog,
                                 std::string path, bool block, bool readWrite,
                                 std::function<void(std::string_view)> print, int fd) {
    auto read = [fd] { return readPasswordLine(fd); };
    auto reading = runBlockingWork(WorkPriority::userInitiated, std::move(read));
    CommandLinePassword password = co_await std::move(reading);
    std::string line;
    std::exception_ptr failure;
    try {
        // The flag is inverted because the diagnostic takes read-only: readWrite true arrives as
        // false.
        auto running = diagnostic(std::move(path), std::move(password), block, !readWrite);
        line = co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) line = "sector P0 failed: " + volumeErrorDescription(failure);
    // activityLog() is called here, after the diagnostic has ended either way, so the text can
    // include what the run logged.
    auto printing = [print = std::move(print), log = activityLog(), line] {
        print(log);
        print(line);
    };
    auto work = runBlockingWork(WorkPriority::userInitiated, std::move(printing));
    co_await std::move(work);
    co_return failure ? 1 : 0;
}

}  // namespace tessarine
