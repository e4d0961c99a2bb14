#include "engine/interface/diagnostics/storage_open_diagnostics.h"

#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_log.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {
void write(const std::string& line, bool isError) noexcept {
    bridge::openLog(isError ? LogLevel::error : LogLevel::info, "%s", line.c_str());
}
}  // namespace

void StorageOpenDiagnostics::emit(std::string line, bool isError) noexcept {
    if (!MainThread::isCurrent()) return write(line, isError);
    try {
        utilityQueue().async([line = std::move(line), isError] { write(line, isError); });
    } catch (...) {
        // A lost line never fails its caller.
    }
}

}  // namespace tessarine
