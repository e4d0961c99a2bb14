#pragma once

// The inspection scheduler of the protection service's setup check: one
// inspection at a time, and while an inspection asks for it, another one
// after `interval`. Main actor only; the wait runs on the injected clock.
// See storage_guard_async.h about the Qt headers.

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "app/runtime/clock.h"

namespace tessarine {

class StorageGuardExtensionRefresh {
public:
    // Runs one inspection and calls the completion once: true asks for
    // another inspection after the interval, false means done.
    using Inspect = std::function<void(std::function<void(bool)> completion)>;

    static constexpr std::chrono::nanoseconds kInterval = std::chrono::seconds(5);

    StorageGuardExtensionRefresh(std::shared_ptr<Clock> clock, Inspect inspect);
    // Cancels the pending re-inspection; an inspection in flight ends unheard.
    ~StorageGuardExtensionRefresh();
    StorageGuardExtensionRefresh(const StorageGuardExtensionRefresh&) = delete;
    StorageGuardExtensionRefresh& operator=(const StorageGuardExtensionRefresh&) = delete;

    // Cancels a pending re-inspection and inspects now, unless an inspection
    // is in flight.
    void trigger();
    bool inspecting() const noexcept { return inFlight_.has_value(); }

private:
    void inspectNow();
    void finished(uint64_t inspection, bool again);
    void cancelScheduled();
    static QCoro::Task<> inspectLater(StorageGuardExtensionRefresh* refresh, std::shared_ptr<Clock> clock,
                                      std::stop_token stop, uint64_t scheduled);

    std::shared_ptr<Clock> clock_;
    Inspect inspect_;
    uint64_t nextID_ = 1;
    std::optional<uint64_t> inFlight_;
    std::optional<std::stop_source> scheduled_;
    std::optional<uint64_t> scheduledID_;
    // Completions that come after the scheduler is gone find this false.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tessarine
