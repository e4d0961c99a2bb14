/*
 * Connects the protection commands to the service at the environment's endpoint. The transaction
 * and the refusal are direct calls; the three self-checks wrap their runner in a closure for
 * selfCheckTask, which runs it on a pool thread and hands the result to the completion there.
 * Nothing is kept between calls: the endpoint is read from the environment again for each.
 */
#include "app/shell/live_storage_guard_command_services.h"

#include <functional>
#include <utility>

#include "app/protection/live_managed_check_services.h"
#include "app/protection/live_self_check_services.h"
#include "app/protection/storage_guard_additional_runner.h"
#include "app/protection/storage_guard_managed_security_runner.h"
#include "app/protection/storage_guard_security_runner.h"
#include "app/runtime/blocking_work.h"

namespace tessarine {
namespace {

// A self-check is blocking, sequential code: it runs on a pool thread and
// ends the process from there through its completion.
QCoro::Task<> selfCheckTask(std::function<StorageGuardSecurityResult()> run,
                            StorageGuardCommandServices::Completion completion) {
    // Both callables are moved into the closure, so it owns what it needs on the pool thread. The
    // completion is called after the runner returns, with its result.
    auto work = [run = std::move(run), completion = std::move(completion)] { completion(run()); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

}  // namespace

void LiveStorageGuardCommandServices::startTransaction(std::optional<bool> desired,
                                                       StorageGuardControlTransaction::Completion completion) {
    StorageGuardControlTransaction::start(StorageGuardClientEndpoint::fromEnvironment(), desired,
                                          std::move(completion));
}

std::optional<std::string> LiveStorageGuardCommandServices::refusal() {
    return storageGuardRefusal(StorageGuardClientEndpoint::fromEnvironment());
}

void LiveStorageGuardCommandServices::securityRunner(Progress progress, Completion completion) {
    // The returned task is not awaited: a QCoro task starts at the call and goes on without its
    // handle, so the check can still be running when this returns, and the completion is what
    // tells its end.
    selfCheckTask(
        [progress] {
            LiveSelfCheckServices services(StorageGuardClientEndpoint::fromEnvironment());
            return StorageGuardSecurityRunner::runChecks(progress, services);
        },
        std::move(completion));
}

void LiveStorageGuardCommandServices::additionalRunner(bool concurrent, Progress progress, Completion completion) {
    selfCheckTask(
        [concurrent, progress] {
            LiveSelfCheckServices services(StorageGuardClientEndpoint::fromEnvironment());
            return StorageGuardAdditionalRunner::runChecks(concurrent, progress, services);
        },
        std::move(completion));
}

void LiveStorageGuardCommandServices::managedSecurityRunner(std::string folder, bool expiry, Progress progress,
                                                            Completion completion) {
    // The folder is moved into the closure, since the check can outlive this call and its
    // parameters.
    selfCheckTask(
        [fixture = std::move(folder), expiry, progress] {
            LiveManagedCheckServices services(StorageGuardClientEndpoint::fromEnvironment());
            return StorageGuardManagedSecurityRunner::runChecks(fixture, expiry, progress, services);
        },
        std::move(completion));
}

}  // namespace tessarine
