/*
 * Answers the settings model from one stored endpoint and the local system. Requests to the
 * service are handed to asynchronous helpers, and their tasks are returned as they are. The two
 * looks at the desktop session may block, so they run as blocking work and are awaited.
 */
#include "app/protection/live_settings_model_services.h"

#include <time.h>

#include <memory>
#include <utility>

#include "app/protection/storage_guard_async.h"
#include "app/protection/storage_guard_deliveries.h"
#include "app/runtime/blocking_work.h"

namespace tessarine {

LiveSettingsModelServices::LiveSettingsModelServices(StorageGuardClientEndpoint endpoint)
    : endpoint_(std::move(endpoint)) {
    // The clock is a field of the base Services; uptimeNanoseconds does not use it and reads the
    // system directly.
    clock = std::make_shared<LiveClock>();
}

QCoro::Task<StorageGuardStatus> LiveSettingsModelServices::status() { return statusAsync(endpoint_); }

QCoro::Task<StorageGuardStatus> LiveSettingsModelServices::change(bool enabled) {
    return changeAsync(endpoint_, enabled);
}

QCoro::Task<StorageGuardNoticeBatch> LiveSettingsModelServices::fetchNotices() {
    return StorageGuardDenialNoticeDelivery::run(endpoint_);
}

QCoro::Task<void> LiveSettingsModelServices::acknowledgeNotices(Uuid instance, std::vector<Uuid> ids) {
    return StorageGuardNoticeAcknowledgementDelivery::run(endpoint_, instance, std::move(ids));
}

QCoro::Task<bool> LiveSettingsModelServices::isConsoleSessionActive() {
    co_return co_await runBlockingWork(WorkPriority::userInitiated, [] { return consoleSessionIsOwn(); });
}

QCoro::Task<StorageGuardNoticeUIEnvironment::Observation> LiveSettingsModelServices::observeEnvironment() {
    co_return co_await runBlockingWork(WorkPriority::userInitiated,
                                       [] { return StorageGuardNoticeUIEnvironment::current(); });
}

// Monotonic time does not jump when the wall clock is set. Seconds are widened before the
// multiplication: 2 s and 5 ns give 2000000005.
uint64_t LiveSettingsModelServices::uptimeNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

}  // namespace tessarine
