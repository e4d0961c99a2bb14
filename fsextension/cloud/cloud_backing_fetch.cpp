// One ranged request of the cloud backing: a thread of its own performs it
// while the caller polls, so the caller can cancel it and give up at the deadline.
#include <system_error>
#include <thread>

#include "base/errors/error.h"
#include "fsextension/cloud/cloud_mount_failure_codes.h"
#include "fsextension/cloud/cloud_read_only_backing.h"

namespace tessarine::fsextension {

namespace {

const char* kindName(int kind) {
    static constexpr const char* names[] = {"metadata", "demand", "prefetch"};
    // The names must stand in the order of FetchKind's values, since the kind is used as the
    // index.
    return names[kind];
}

}  // namespace

// Blocks until the request ends or its deadline and grace have passed. No bytes means a failure or
// a cancellation; only some of these are recorded in failure_. Must be called without stateLock_,
// which it takes several times.
std::optional<std::vector<uint8_t>> CloudReadOnlyBacking::fetch(uint64_t offset, uint64_t length, FetchKind kind,
                                                                const std::function<bool()>& shouldCancel) {
    {
        std::lock_guard lock(stateLock_);
        if (isClosed_) {
            recordFailure(CloudBackingError::closed(), std::nullopt);
            return std::nullopt;
        }
    }
    const bool prefetch = kind == FetchKind::prefetch;
    // A read reaching past the end is shortened: with a total of 1000, offset 900 and length 200
    // give 100. The offset must not exceed totalSize_, as the subtraction is unsigned.
    const uint64_t count = std::min(totalSize_ - offset, length);
    log(std::string("cloud ") + kindName(int(kind)) + " Range read offset " + std::to_string(offset) + ", length " +
        std::to_string(count));
    auto task = std::make_shared<FetchTask>();
    // Fixed before the request starts, so that a clock moved once the reader runs counts.
    const auto deadline = clock_->now() + timings_.deadline;
    try {
        // Detached, so a reader that ignores the stop request cannot hold the caller in a join.
        // The thread owns a share of the task, which therefore outlives this call if need be.
        std::thread([reader = reader_, task, offset, count] {
            try {
                auto bytes = reader->read(offset, count, task->stop.get_token());
                std::lock_guard lock(task->lock);
                task->data = std::move(bytes);
            } catch (...) {
                std::lock_guard lock(task->lock);
                task->error = std::current_exception();
            }
            // Released only after the result or error is stored, so whoever acquires it finds the
            // outcome in place.
            task->done.release();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the request ends without a result.
        task->done.release();
    }
    {
        std::lock_guard lock(stateLock_);
        // close() may have run since the first check, when this task was not yet in
        // activeFetchTask_ to be stopped.
        if (isClosed_) task->stop.request_stop();
        activeFetchTask_ = task;
    }
    while (!task->done.try_acquire_for(timings_.poll)) {
        // Once a stop is requested shouldCancel is not asked again, but the loop still waits for
        // the thread until the deadline. shouldCancel runs without stateLock_ held.
        if (!task->stop.stop_requested()) {
            bool closed;
            {
                std::lock_guard lock(stateLock_);
                closed = isClosed_;
            }
            if (closed || shouldCancel()) task->stop.request_stop();
        }
        if (clock_->now() < deadline) continue;
        task->stop.request_stop();
        // After the stop request the reader gets this much longer to end; if it does not, the
        // network counts as stalled.
        const auto graceEnd = clock_->now() + timings_.grace;
        bool ended = false;
        while (!(ended = task->done.try_acquire_for(timings_.poll)) && clock_->now() < graceEnd) {
        }
        std::lock_guard lock(stateLock_);
        activeFetchTask_.reset();
        if (!ended) networkStalled_ = true;
        // A prefetch that ended within the grace leaves no failure; one still running is recorded
        // like any other timeout.
        if (prefetch && ended) return std::nullopt;
        recordFailure(CloudBackingError::timedOut(std::chrono::duration<double>(timings_.deadline).count()),
                      CloudMountFailureCode::cloudReadTimedOut);
        return std::nullopt;
    }
    std::lock_guard lock(stateLock_);
    activeFetchTask_.reset();
    // Cancelled by this caller or by close(): nothing to record.
    if (task->stop.stop_requested()) return std::nullopt;
    // Taken while stateLock_ is held. The thread takes only the task's lock, so the two cannot
    // deadlock.
    std::lock_guard result(task->lock);
    if (task->error) {
        if (!prefetch)
            recordFailure(CloudBackingError::reader(describeError(task->error)), cloudMountFailureCode(task->error));
        return std::nullopt;
    }
    if (!task->data) {
        if (!prefetch)
            recordFailure(CloudBackingError::reader("The cloud read completed without a result."), std::nullopt);
        return std::nullopt;
    }
    if (task->data->size() != count) {
        if (!prefetch)
            recordFailure(CloudBackingError::invalidByteCount(int64_t(count), int64_t(task->data->size())),
                          std::nullopt);
        return std::nullopt;
    }
    // A complete metadata or demand read clears the earlier failure; a prefetch neither clears
    // nor, apart from a stall or a closed backing, records one.
    if (!prefetch) {
        failure_.reset();
        failureCode_.reset();
    }
    return std::move(task->data);
}

}  // namespace tessarine::fsextension
