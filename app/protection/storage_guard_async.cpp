/*
 * Turns the callback transactions into coroutine tasks through one template, which starts the
 * transaction, awaits a future for its result, and then returns the value or throws the failure.
 * The public functions differ in the transaction they start and in the values their closures
 * carry; the closures own these, so the caller's arguments need not outlive the call.
 */
#include "app/protection/storage_guard_async.h"

#include <QFuture>
#include <QPromise>

#include <QCoro/QCoroFuture>

#include <memory>
#include <utility>

namespace tessarine {
namespace {

// The transaction delivers its result on its own queue; the future hands it
// to the awaiting thread, whose event loop resumes the coroutine.
template <class Value, class Start>
QCoro::Task<Value> awaitTransaction(Start start) {
    using Result = StorageGuardClientResult<Value>;
    // QPromise can only be moved, while the completion is a std::function, which needs a copyable
    // callable; sharing the promise makes the lambda copyable.
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    start([promise](Result result) {
        promise->addResult(std::move(result));
        promise->finish();
    });
    Result result = co_await future;
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&result)) throw *failure;
    co_return std::move(std::get<Value>(result));
}

}  // namespace

QCoro::Task<StorageGuardStatus> statusAsync(StorageGuardClientEndpoint endpoint) {
    return awaitTransaction<StorageGuardStatus>([endpoint = std::move(endpoint)](auto completion) {
        StorageGuardControlTransaction::start(endpoint, std::nullopt, std::move(completion));
    });
}

QCoro::Task<StorageGuardStatus> changeAsync(StorageGuardClientEndpoint endpoint, bool enabled) {
    return awaitTransaction<StorageGuardStatus>([endpoint = std::move(endpoint), enabled](auto completion) {
        StorageGuardControlTransaction::start(endpoint, enabled, std::move(completion));
    });
}

QCoro::Task<std::vector<uint8_t>> exchangeAsync(StorageGuardClientEndpoint endpoint, ControlRequest request) {
    return awaitTransaction<std::vector<uint8_t>>(
        [endpoint = std::move(endpoint), request = std::move(request)](auto completion) mutable {
            // The request is moved out of the closure, so the closure can be started only once.
            StorageGuardDataTransaction::exchange(endpoint, std::move(request), std::move(completion));
        });
}

}  // namespace tessarine
