/*
 * Carries a storage file from a ready index to a granted lease, and later sends the change of that
 * lease, with the service's instance tying the steps together. The member functions copy what they
 * need into free coroutines. reserve() first awaits waitForIndex(), then puts the instance from
 * that status and a fresh lease id into its request, and the reply has to name both again.
 * update() fetches no status: it takes instance, id and node from the lease it is given. Failures
 * reach the caller as exceptions when it awaits the task.
 */
#include "app/protection/storage_guard_mount_preparation.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "app/protection/storage_guard_async.h"
#include "app/runtime/main_actor.h"
#include "guard/protocol/guard_json.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"

// Tasks are made in a statement of their own and then awaited: g++ 12
// destroys the temporaries of a co_await expression twice.

namespace tessarine {
namespace {

using Nanoseconds = std::chrono::nanoseconds;
using Action = StorageGuardMountRequest::Action;

// The limit is inclusive: a reply of 8192 bytes is decoded, one of 8193 counts as no reply.
constexpr size_t kLargestReply = 8192;
constexpr const char* kMountSelector = "updateMountedStorage:withReply:";

void log(LogLevel level, const std::string& message) {
    unifiedLog(kGuardMountPreparationSubsystem, kGuardMountPreparationCategory, level, message);
}

// Ready for protected mounts: the policy is on, applied, and the index is complete.
bool readyForMounts(const StorageGuardStatus& status) {
    // desiredEnabled only has to be present; whether it holds true or false makes no difference
    // here, which fits `disabled` being accepted next to `working`.
    return status.openStorageProtectionAlwaysOn && status.desiredEnabled.has_value() &&
           (status.readiness == StorageGuardReadiness::working ||
            status.readiness == StorageGuardReadiness::disabled) &&
           status.backendConnected && status.subscriptionsVerified && status.productionPolicyInstalled &&
           status.directoryIndexReady;
}

// Only an index still being built, under a settled and installed policy, is
// worth waiting for.
bool worthWaitingFor(const StorageGuardStatus& status) {
    // Anything that fails this test ends the wait at once instead of using up the deadline. With
    // desiredEnabled true and appliedEnabled false, for example, waitForIndex() throws
    // `unavailable` on that very pass.
    return status.readiness == StorageGuardReadiness::preparingIndex && !status.directoryIndexReady &&
           status.openStorageProtectionAlwaysOn && status.desiredEnabled.has_value() &&
           status.appliedEnabled.has_value() && *status.desiredEnabled == *status.appliedEnabled &&
           status.backendConnected && status.subscriptionsVerified && status.productionPolicyInstalled;
}

// Paths of any bytes are coded (as base64 where they are not UTF-8); should
// the coder still refuse a request, it goes out empty and the service refuses it.
ControlRequest mountRequest(const StorageGuardMountRequest& request) {
    std::vector<uint8_t> data;
    try {
        data = encodeGuardRecord(request);
    } catch (const nlohmann::json::exception& error) {
        log(LogLevel::error, std::string("Cannot code the mount request: ") + error.what());
        data.clear();
    }
    return {0, kMountSelector, std::move(data), std::nullopt, false};
}

// Empty, oversized or undecodable data is no reply.
std::optional<StorageGuardMountReply> decodeMountReply(const std::vector<uint8_t>& data) {
    if (data.empty() || data.size() > kLargestReply) return std::nullopt;
    return decodeGuardRecord<StorageGuardMountReply>(data);
}

// The instance is compared twice, in the reply and in the lease inside it, because update() later
// relies on the lease's own copy. A missing readerProtected counts as false, so it refuses a
// read-only source; for a writable one the field is ignored.
bool acceptableReservation(const std::optional<StorageGuardMountReply>& reply, const Uuid& instance, const Uuid& lease,
                           bool readOnlySource) {
    if (!reply || !(reply->instance == instance) || !reply->accepted || !reply->lease) return false;
    if (!(reply->lease->instance == instance) || !(reply->lease->lease == lease)) return false;
    return !readOnlySource || reply->lease->readerProtected.value_or(false);
}

// Parameters are taken by value because the coroutine outlives the call that made it; its copy of
// the shared pointer keeps the transport alive across each suspension. Readiness is tested before
// the deadline, so a ready status is accepted even if it arrives late. With a 5 s deadline and
// 4.95 s gone, the pause is 50 ms, one more status is fetched, and only then does the wait time
// out.
QCoro::Task<StorageGuardStatus> waitForIndex(std::shared_ptr<StorageGuardMountTransport> transport,
                                             Nanoseconds deadline, std::stop_token stop) {
    const Nanoseconds start = transport->clock().now();
    std::optional<Uuid> instance;
    bool announced = false;
    for (;;) {
        throwIfStopped(stop);
        auto fetching = transport->status();
        StorageGuardStatus status = co_await std::move(fetching);
        throwIfStopped(stop);
        // The first pass has nothing to compare and just remembers the instance. A later status
        // from another instance ends the wait, even if that status is ready.
        if (instance && !(*instance == status.instance)) {
            log(LogLevel::error, "Mount preparation refused: guard instance changed");
            throw StorageGuardClientFailure::invalidReply;
        }
        instance = status.instance;
        if (readyForMounts(status)) {
            if (announced) log(LogLevel::notice, "Mount preparation index ready");
            co_return status;
        }
        if (!worthWaitingFor(status)) {
            log(LogLevel::error, std::string("Mount preparation refused: readiness=") + rawValue(status.readiness));
            throw StorageGuardClientFailure::unavailable;
        }
        // A clock reading before the start is treated like a passed deadline; a negative elapsed
        // time would otherwise stretch the wait.
        const Nanoseconds now = transport->clock().now();
        if (now < start || now - start >= deadline) {
            log(LogLevel::error, "Mount preparation refused: index readiness deadline");
            throw StorageGuardClientFailure::timedOut;
        }
        // Logged once per wait, not once per poll; the "index ready" line above appears only if
        // this one did.
        if (!announced) {
            log(LogLevel::notice, "Mount preparation waiting for index");
            announced = true;
        }
        // No sleep ends after the deadline.
        const Nanoseconds pause = std::min(deadline - (now - start), StorageGuardMountPreparation::kLongestSleep);
        auto sleeping = transport->clock().sleep(pause, stop);
        co_await std::move(sleeping);
        // Catches a stop requested during the sleep before another status request goes out.
        throwIfStopped(stop);
    }
}

// `preparation` is the coroutine's own copy, so its transport lasts until the reply has been read.
QCoro::Task<StorageGuardMountLease> reserve(StorageGuardMountPreparation preparation, std::string path,
                                            std::stop_token stop) {
    auto waiting = waitForIndex(preparation.transport, StorageGuardMountPreparation::kIndexDeadline, stop);
    const StorageGuardStatus status = co_await std::move(waiting);
    throwIfStopped(stop);
    // Asked before anything is sent, so no lease is requested that could not protect readers.
    if (preparation.readOnlySource && !status.readerOpenProtectionSupported)
        throw StorageGuardClientFailure::unavailable;

    StorageGuardMountRequest request;
    request.instance = status.instance;
    // The id is chosen on this side, which lets acceptableReservation() tell the answer to this
    // request from one about another lease.
    request.lease = randomUuid();
    request.action = Action::reserve;
    request.path = std::move(path);
    request.readOnlySource = preparation.readOnlySource;
    // The last look at `stop` is before this point. A stop requested during the exchange does not
    // discard the reply, so a lease granted meanwhile still reaches the caller, who can release
    // it.
    auto exchanging = preparation.transport->exchange(mountRequest(request));
    const std::vector<uint8_t> data = co_await std::move(exchanging);

    const auto reply = decodeMountReply(data);
    if (!acceptableReservation(reply, status.instance, request.lease, preparation.readOnlySource)) {
        log(LogLevel::error, "Mount reservation reply refused or mismatched");
        throw StorageGuardClientFailure::invalidReply;
    }
    // Both optionals hold a value here: acceptableReservation() has refused a missing reply and a
    // missing lease.
    co_return *reply->lease;
}

QCoro::Task<void> update(StorageGuardMountUpdate update, StorageGuardMountLease lease) {
    StorageGuardMountRequest request;
    request.instance = lease.instance;
    request.lease = lease.lease;
    request.action = update.action;
    request.mountPoint = update.mountPoint;
    // Sends back the node recorded in the lease, so the request names the reserved file by more
    // than the lease id.
    request.expected = lease.node;
    auto exchanging = update.transport->exchange(mountRequest(request));
    const std::vector<uint8_t> data = co_await std::move(exchanging);
    // The lease the reply carries is not looked at.
    const auto reply = decodeMountReply(data);
    if (!reply || !(reply->instance == lease.instance) || !reply->accepted)
        throw StorageGuardClientFailure::invalidReply;
}

}  // namespace

QCoro::Task<StorageGuardMountLease> StorageGuardMountPreparation::run(std::string path, std::stop_token stop) const {
    // The coroutine works on its own copy: the caller's value may go first.
    return reserve(*this, std::move(path), std::move(stop));
}

QCoro::Task<StorageGuardStatus> StorageGuardMountPreparation::awaitDirectoryIndex(Nanoseconds deadline,
                                                                                  std::stop_token stop) const {
    return waitForIndex(transport, deadline, std::move(stop));
}

QCoro::Task<void> StorageGuardMountUpdate::run(StorageGuardMountLease lease) const {
    return update(*this, std::move(lease));
}

}  // namespace tessarine
