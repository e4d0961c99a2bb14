#include "app/protection/storage_guard_extension_refresh.h"

#include <cstdlib>
#include <utility>

#include "app/runtime/main_actor.h"

namespace tessarine {

StorageGuardExtensionRefresh::StorageGuardExtensionRefresh(std::shared_ptr<Clock> clock, Inspect inspect)
    : clock_(std::move(clock)), inspect_(std::move(inspect)) {}

StorageGuardExtensionRefresh::~StorageGuardExtensionRefresh() {
    *alive_ = false;
    cancelScheduled();
}

void StorageGuardExtensionRefresh::trigger() { inspectNow(); }

void StorageGuardExtensionRefresh::inspectNow() {
    // Its fields have no lock: the main actor is the one place they change.
    if (!isOnMainActor()) std::abort();
    cancelScheduled();
    if (inFlight_) return;
    const uint64_t inspection = nextID_++;
    inFlight_ = inspection;
    inspect_([this, alive = alive_, inspection](bool again) {
        if (*alive) finished(inspection, again);
    });
}

void StorageGuardExtensionRefresh::finished(uint64_t inspection, bool again) {
    if (inFlight_ != inspection) return;
    inFlight_.reset();
    if (!again) return;
    const uint64_t scheduled = nextID_++;
    scheduledID_ = scheduled;
    scheduled_.emplace();
    inspectLater(this, clock_, scheduled_->get_token(), scheduled);
}

void StorageGuardExtensionRefresh::cancelScheduled() {
    if (scheduled_) scheduled_->request_stop();
    scheduled_.reset();
    scheduledID_.reset();
}

QCoro::Task<> StorageGuardExtensionRefresh::inspectLater(StorageGuardExtensionRefresh* refresh,
                                                         std::shared_ptr<Clock> clock, std::stop_token stop,
                                                         uint64_t scheduled) {
    auto waiting = clock->sleep(kInterval, stop);
    co_await std::move(waiting);
    // A cancelled wait (also by the scheduler's end) touches nothing.
    if (stop.stop_requested()) co_return;
    if (refresh->scheduledID_ == scheduled) refresh->inspectNow();
}

}  // namespace tessarine
