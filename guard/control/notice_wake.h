#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/dispatch/serial_queue.h"

namespace tessarine {

// At most one admitted launch attempt per user in 10 seconds, for ordinary
// users only; owned by the launcher's queue.
struct StorageGuardNoticeWakeGate {
    static constexpr size_t kMaximumUsers = 128;
    static constexpr uint64_t kSpacingNanoseconds = 10'000'000'000ull;
    std::map<uint32_t, uint64_t> attempted;

    // Records the attempt when it is allowed.
    bool admit(uint32_t uid, uint64_t now);
};

// Until when each user with pending notices may be woken: replaced whole by
// the control worker, read by the launcher's queue.
class StorageGuardNoticeWakeEligibility {
public:
    void replace(std::map<uint32_t, uint64_t> deadlines);
    bool allows(uint32_t uid, uint64_t now) const;

private:
    mutable std::mutex lock_;
    std::map<uint32_t, uint64_t> deadlines_;
};

// Looks at the pending notices every 2 seconds while there are any, and asks
// for the console user to be woken when that user has some. Runs on the
// control worker only; its timer exists exactly while users are pending.
class StorageGuardNoticeRetryWorker : public std::enable_shared_from_this<StorageGuardNoticeRetryWorker> {
public:
    struct Operations {
        // Users with pending notices at the given uptime.
        std::function<std::set<uint32_t>(uint64_t now)> pendingUsers;
        // The user of the machine's active seat, when there is one.
        std::function<std::optional<uint32_t>()> foregroundUser;
        std::function<void(uint32_t uid)> wake;
    };
    static constexpr std::chrono::seconds kCadence{2};

    StorageGuardNoticeRetryWorker(SerialQueue& worker, Operations operations);
    // One pass; must run on `worker`.
    void evaluate();

private:
    SerialQueue& worker_;
    Operations operations_;
    std::unique_ptr<DispatchTimer> timer_;
};

}  // namespace tessarine
