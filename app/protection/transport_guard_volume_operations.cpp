/*
 * Turns mount reservations, activations, releases and native image attachments into requests over
 * one shared guard transport. Reserve, activate and release go through free coroutines that await
 * the request, log a failure and rethrow it; the two native image calls hand the transport
 * straight to their helper functions. Those coroutines take their arguments by value, so a running
 * task holds its own share of the transport and does not use the operations object again.
 */
#include "app/protection/transport_guard_volume_operations.h"

#include <fcntl.h>

#include <exception>
#include <utility>

#include "app/protection/socket_guard_mount_transport.h"
#include "app/protection/storage_guard_native_image_requests.h"
#include "base/errors/cancellation_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/log/unified_log.h"

// Tasks are made in a statement of their own and then awaited: g++ 12
// destroys the temporaries of a co_await expression twice.

namespace tessarine {
namespace {

using Action = StorageGuardMountRequest::Action;

// The user is told only that protection could not verify the mount: the
// cause goes to the log. A cancellation is no failure of the guard.
void logFailure(const char* operation, std::exception_ptr error) {
    auto log = [](const std::string& message) {
        unifiedLog(kGuardMountPreparationSubsystem, kGuardMountPreparationCategory, LogLevel::error, message);
    };
    // Rethrowing is how the stored exception gets its type back, so the handlers below can sort
    // it. Nothing caught here leaves the function: the callers rethrow the error themselves, a
    // cancellation included.
    try {
        std::rethrow_exception(error);
    } catch (StorageGuardClientFailure failure) {
        log(std::string(operation) + " failed; reason=" + caseName(failure));
    } catch (const CancellationError&) {
    } catch (...) {
        // The detail of an unforeseen exception is left out of the log; only this fixed reason is
        // written.
        log(std::string(operation) + " failed; reason=unexpected_error");
    }
}

QCoro::Task<std::optional<StorageGuardMountLease>> reserveForVolumes(StorageGuardMountPreparation preparation,
                                                                     std::string path) {
    std::exception_ptr error;
    try {
        // `preparation` is a parameter and so lives in the coroutine frame, which keeps it alive
        // until the awaited run has ended.
        auto running = preparation.run(std::move(path));
        co_return co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    logFailure("Mount reservation", error);
    // The caller gets the very exception that was caught, so it can still tell a client failure
    // from a cancellation.
    std::rethrow_exception(error);
}

QCoro::Task<void> updateForVolumes(StorageGuardMountUpdate update, StorageGuardMountLease lease) {
    std::exception_ptr error;
    try {
        auto running = update.run(std::move(lease));
        co_await std::move(running);
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    // `run` was called on `update` without moving it, so its action can still be read here; the
    // lease has been moved away. A failed activate logs "Mount activation failed; reason=" and the
    // case name.
    logFailure(update.action == Action::activate ? "Mount activation" : "Mount release", error);
    std::rethrow_exception(error);
}

}  // namespace

TransportGuardVolumeOperations::TransportGuardVolumeOperations(std::shared_ptr<StorageGuardMountTransport> transport,
                                                               bool readOnlySource)
    : transport_(std::move(transport)), readOnlySource_(readOnlySource) {}

QCoro::Task<std::optional<StorageGuardMountLease>> TransportGuardVolumeOperations::guardReserve(std::string path) {
    return reserveForVolumes(StorageGuardMountPreparation{readOnlySource_, transport_}, std::move(path));
}

QCoro::Task<void> TransportGuardVolumeOperations::guardActivate(StorageGuardMountLease lease, std::string mountPoint) {
    return updateForVolumes(StorageGuardMountUpdate{Action::activate, std::move(mountPoint), transport_},
                            std::move(lease));
}

QCoro::Task<void> TransportGuardVolumeOperations::guardRelease(StorageGuardMountLease lease) {
    // A release carries no mount point, only the lease; activation sends both.
    return updateForVolumes(StorageGuardMountUpdate{Action::release, std::nullopt, transport_}, std::move(lease));
}

QCoro::Task<StorageGuardNativeAttachReply> TransportGuardVolumeOperations::guardAttachNativeImage(int image,
                                                                                                  std::string name) {
    // Duplicated before the request starts: the caller's descriptor may close once it has asked.
    auto passed = std::make_shared<const PassedDescriptor>(::fcntl(image, F_DUPFD_CLOEXEC, 0));
    return attachNativeImageThroughGuard(transport_, std::move(passed), std::move(name));
}

QCoro::Task<void> TransportGuardVolumeOperations::guardDetachNativeImage(Uuid attachment) {
    return detachNativeImageThroughGuard(transport_, attachment);
}

std::shared_ptr<StorageGuardVolumeOperations> liveStorageGuardVolumeOperations() {
    // Each call builds a new transport with its own clock, so two results share no connection
    // object made here.
    return std::make_shared<TransportGuardVolumeOperations>(
        std::make_shared<SocketGuardMountTransport>(StorageGuardClientEndpoint::fromEnvironment(),
                                                    std::make_shared<LiveClock>()),
        StorageBuildPolicy::readOnlyMountsOnly());
}

}  // namespace tessarine
