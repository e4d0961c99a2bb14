#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "guard/events/guard_event_message.h"
#include "guard/runtime/mounted_memory.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// The last sequence number seen per event kind, to tell lost events.
struct StorageGuardFlagSequenceTracker {
    std::map<GuardEventKind, uint64_t> last;

    // "unavailable" (no sequence), "first_observed", "non_increasing" or the count of skipped numbers.
    std::string observe(GuardEventKind kind, std::optional<uint64_t> sequence);
};

// The audit line of a flag change on a storage file (registered in `memory`
// or storage-named), or of the creation of an already locked one; none for
// any other message. The path is never written.
std::optional<std::string> storageGuardFlagAuditLine(const GuardEventMessage& message,
                                                     const StorageGuardMountedMemory& memory);

// Writes the file-flags lines of notifications through a bounded queue: a
// burst of flag changes cannot grow memory, and the next written line says
// how many were dropped.
class StorageGuardFlagDiagnostics {
public:
    static constexpr int kLimit = 128;
    using Sink = std::function<void(const std::string&)>;

    StorageGuardFlagDiagnostics(SerialQueue& queue, std::shared_ptr<const StorageGuardMountedMemory> memory, Sink sink);
    // Lets the lines already admitted be written.
    ~StorageGuardFlagDiagnostics() { queue_.drain(); }
    StorageGuardFlagDiagnostics(const StorageGuardFlagDiagnostics&) = delete;
    StorageGuardFlagDiagnostics& operator=(const StorageGuardFlagDiagnostics&) = delete;

    // On the event thread, for every notification.
    void observe(const GuardEventMessage& message);

private:
    void emit(const std::string& line, const std::string& gap, uint64_t droppedBefore);

    SerialQueue& queue_;
    std::shared_ptr<const StorageGuardMountedMemory> memory_;
    Sink sink_;
    std::mutex lock_;
    StorageGuardFlagSequenceTracker sequences_;
    int pending_ = 0;
    uint64_t dropped_ = 0;
};

// The sink of the service: the "file-flags" category of the guard's log.
void flagAuditSink(const std::string& text);

}  // namespace tessarine
