#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "guard/events/flag_diagnostics.h"
#include "guard/events/guard_event_source.h"
#include "guard/protocol/control_records.h"
#include "guard/runtime/mounted_memory.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// The control server's part in a refusal and a creation, as closures: the
// rules run on the event thread and never wait for the server.
struct StorageGuardEventServerHooks {
    using Reason = StorageGuardDenialNotice::Reason;
    // The server's denial gate; answered on the event thread.
    std::function<bool(uint32_t uid, Reason reason, uint64_t now, bool trashMove,
                       const std::optional<StorageGuardDeniedSource>& source)>
        admitDenial;
    // Posts the notice to the server's worker queue and returns at once.
    std::function<void(uint32_t uid, Reason reason, bool trashMove, std::optional<StorageGuardDeniedSource> source)>
        queueDenialNotice;
    // Posts a creation receipt (the creator's process token, path, node) to the server.
    std::function<void(std::span<const uint8_t> peer, std::string path, StorageGuardNodeID node)> recordCreationReceipt;
};

// Why a file matters to the protection: an indexed storage or a directory
// above one (openStorage), or a regular file that may be a storage (its name
// ends in .tvc or .tva in any case, or cannot be read whole); none otherwise.
std::optional<StorageGuardDenialNotice::Reason> storageGuardClassify(const GuardEventFile& file, bool deleting,
                                                                     const StorageGuardNodeSet& files,
                                                                     const StorageGuardNodeSet& directories);

// Answers every message of the event source against the protected nodes of
// the runtime's memory, on the source's callback thread.
class GuardPrototypeService {
public:
    struct Services {
        std::shared_ptr<StorageGuardMountedMemory> memory;
        // The mount table changed.
        std::function<void()> mountsChanged;
        StorageGuardEventServerHooks server;
        std::shared_ptr<StorageGuardFlagDiagnostics> flags;
        // AUTH audit lines are written here, off the event thread.
        SerialQueue* diagnostics = nullptr;
        std::function<void(const std::string&)> log;
        std::shared_ptr<MonotonicClock> clock = MonotonicClock::system();
    };

    GuardPrototypeService(GuardEventSource& source, Services services);

    // Once the control server has started; never undone. Until then messages
    // are all allowed, with no notice and no line.
    void markControlReady() noexcept { controlReady_ = true; }
    // Connects the source; false with a reason when it cannot run.
    bool start(std::string& reason);
    void handleMessage(const GuardEventMessage& message);

private:
    void handleNotification(const GuardEventMessage& message);
    void handlePermission(const GuardEventMessage& message);
    void offerNotice(const GuardEventMessage& message, StorageGuardDenialNotice::Reason reason);
    // Whether a reader file is the node: open and truncate of such a file lose write access.
    bool isReaderFile(const GuardEventFile& file) const;

    GuardEventSource& source_;
    Services services_;
    std::atomic<bool> controlReady_{false};
};

// "AUTH event=... actorUID=..." as the audit of one decision.
std::string storageGuardAuthDecisionLine(GuardEventKind kind, uint64_t sequence, bool denied, bool managedPermit,
                                         uint32_t response, bool beforeDeadline, int32_t pid, uint32_t euid);

}  // namespace tessarine
