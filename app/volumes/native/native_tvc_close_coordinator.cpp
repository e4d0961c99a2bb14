#include "app/volumes/native/native_tvc_close_coordinator.h"

#include <exception>
#include <utility>

#include "app/runtime/next_turn.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// The attempt starts in a later turn, once it is recorded as active.
QCoro::Task<> runAttempt(NativeTVCCloseCoordinator::Operation operation, bool force) {
    co_await nextTurn();
    QCoro::Task<> running = operation(force);
    co_await std::move(running);
}

}  // namespace

QCoro::Task<> NativeTVCCloseCoordinator::run(bool force, Operation operation) {
    while (active_) {
        const Attempt joined = *active_;
        std::exception_ptr error;
        try {
            co_await joined.task;
            co_return;
        } catch (...) {
            error = std::current_exception();
        }
        if (!force || joined.force) std::rethrow_exception(error);
        // A forced request replaces the failed attempt that was not forced,
        // unless another one has started meanwhile.
        if (active_ && active_->id == joined.id) active_.reset();
    }

    const Uuid id = randomUuid();
    SharedTask<void> task(runAttempt(std::move(operation), force));
    active_ = Attempt{id, force, task};
    std::exception_ptr error;
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    if (active_ && active_->id == id) active_.reset();
    if (error) std::rethrow_exception(error);
}

}  // namespace tessarine
