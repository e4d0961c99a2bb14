/*
 * Runs the life of the owner process as one sequence: prove the parent, shake hands, leave if the
 * record is already closed, wait for the parent's exit, take the lock, then repeat passes until
 * the session is retired or an error ends the loop. Each pass reads the record again, asks the
 * inventory and closes the session only when the inventory clearly says nothing is in use.
 * Failures of inventory and close are logged and retried, while record errors other than ENOENT
 * end the owner. Blocking steps go through the pool and are awaited one by one.
 */
#include "app/volumes/native/native_lifecycle_owner_mode.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using Lock = std::shared_ptr<NativeTVCLifecycleLock>;

// The pointer must not be null, since rethrowing a null exception_ptr is undefined; callers pass
// one taken inside a handler. Errors of other types or domains count as no match.
bool isPosixCode(const std::exception_ptr& error, int code) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& typed) {
        return typed.errorDomain() == kPOSIXErrorDomain && typed.errorCode() == code;
    } catch (...) {
        return false;
    }
}

// The pass lines: the first failure and every change at once, a repeat of
// the previous pass's line only every kNativeOwnerRepeatedLinePasses passes.
class OwnerPassLines {
public:
    explicit OwnerPassLines(NativeLifecycleOwnerSteps& steps) : steps_(steps) {}
    // If the same line comes on every pass, it is written on passes 1 and 101 and held back on 2
    // to 100. An empty line clears the memory, so the next failure is written at once.
    void pass(std::optional<std::string_view> line) {
        if (line && previous_ == line && ++repeats_ < kNativeOwnerRepeatedLinePasses) return;
        previous_ = line;
        repeats_ = 0;
        if (line) steps_.writeError(*line);
    }

private:
    NativeLifecycleOwnerSteps& steps_;
    // A view, not a copy: the text must outlive this object, as the constant lines passed here do.
    std::optional<std::string_view> previous_;
    int repeats_ = 0;
};

template <class Operation>
auto ownerWork(Operation operation) {
    return runBlockingWork(WorkPriority::userInitiated, std::move(operation));
}

}  // namespace

QCoro::Task<void> runNativeLifecycleOwner(NativeLifecycleOwnerSteps& steps, Uuid requestID,
                                          SectorProbeWorkerIdentity parent) {
    // Comes before the handshake, so a process with the wrong parent never answers it.
    QCoro::Task<StorageURL> proving =
        ownerWork([&steps, requestID, parent] { return steps.recordURL(requestID, parent); });
    const StorageURL recordURL = co_await std::move(proving);

    // The returned bytes are not used; what counts is that the handshake finished without
    // throwing.
    QCoro::Task<std::vector<uint8_t>> shaking = ownerWork([&steps] { return steps.handshake(); });
    co_await std::move(shaking);

    QCoro::Task<bool> checking =
        ownerWork([&steps, recordURL, requestID] { return steps.recordShowsClosed(recordURL, requestID); });
    if (co_await std::move(checking)) co_return;

    // The lock is not touched while the application lives. An error from the query or the sleep
    // ends the owner here, with nothing to release yet.
    for (;;) {
        QCoro::Task<bool> asking = ownerWork([&steps, parent] { return steps.hasExited(parent); });
        if (co_await std::move(asking)) break;
        QCoro::Task<void> waiting = steps.sleep(1s);
        co_await std::move(waiting);
    }

    Lock lock;
    for (bool held = false; !held;) {
        // A coroutine cannot await inside a catch block, so the error is carried out of the
        // handler and the waiting is done after it. The flags in the passes below serve the same
        // end.
        std::exception_ptr busy;
        try {
            QCoro::Task<Lock> acquiring =
                ownerWork([&steps, recordURL, requestID] { return steps.acquireLock(recordURL, requestID); });
            lock = co_await std::move(acquiring);
            held = true;
        } catch (...) {
            busy = std::current_exception();
        }
        // EBUSY means somebody else holds the lock and is retried every second without limit; any
        // other error is final.
        if (busy && !isPosixCode(busy, EBUSY)) std::rethrow_exception(busy);
        if (busy) {
            QCoro::Task<void> waiting = steps.sleep(1s);
            co_await std::move(waiting);
        }
    }

    // Ends every exit of the passes below: the lock goes before the owner
    // returns or throws.
    std::exception_ptr ending;
    OwnerPassLines lines(steps);
    for (;;) {
        // Read anew on every pass, so that each decision rests on what is persisted now. A record
        // that no longer exists (ENOENT) leaves nothing to retire and is a normal end.
        std::optional<NativeSessionSnapshot> record;
        try {
            QCoro::Task<NativeSessionSnapshot> reading =
                ownerWork([&steps, recordURL, requestID] { return steps.readRecord(recordURL, requestID); });
            record = co_await std::move(reading);
        } catch (...) {
            if (!isPosixCode(std::current_exception(), ENOENT)) ending = std::current_exception();
        }
        if (!record) break;
        // The closed phase alone is not enough: a retired registration still in the record means
        // there is work left.
        if (record->phase == NativeTVCSessionPhase::closed && !record->retiredRegistration) break;
        if (steps.readOnlyMountsOnly()) {
            const auto& registration = record->registration ? record->registration : record->retiredRegistration;
            // A record without any registration is refused too, because nothing shows that it was
            // read-only.
            if (!registration || !registration->readOnly) {
                ending = std::make_exception_ptr(PlatformError::posix(EROFS));
                break;
            }
        }

        std::optional<std::string_view> line;
        bool inUse = false;
        try {
            QCoro::Task<bool> counting = steps.inventory(*record);
            inUse = co_await std::move(counting);
        } catch (...) {
            // An unknown state is not taken for an idle one: with this line set, the close is
            // skipped for this pass.
            line = kNativeOwnerInventoryUncertainLine;
        }
        if (!line && inUse) {
            bool slept = true;
            try {
                QCoro::Task<void> waiting = steps.sleep(2s);
                co_await std::move(waiting);
            } catch (...) {
                // A failed sleep does not end the owner yet. The pass goes on to the pending line
                // and the 3 second sleep below, and a failure there does end it.
                slept = false;
            }
            if (slept) {
                // A graph in use is the normal state, so nothing is written and the repeat count
                // starts over.
                lines.pass(std::nullopt);
                continue;
            }
            line = kNativeOwnerRetirementPendingLine;
        }
        if (!line) {
            bool closed = true;
            try {
                QCoro::Task<void> closing = steps.close(*record, recordURL);
                co_await std::move(closing);
            } catch (...) {
                closed = false;
            }
            if (closed) {
                steps.writeError(kNativeOwnerRetiredLine);
                break;
            }
            line = kNativeOwnerRetirementPendingLine;
        }
        lines.pass(line);
        try {
            QCoro::Task<void> waiting = steps.sleep(3s);
            co_await std::move(waiting);
        } catch (...) {
            // Stored instead of thrown, because the lock must be released first.
            ending = std::current_exception();
        }
        if (ending) break;
    }

    // The job holds its own copy of the shared pointer, so the lock object lives until the release
    // has run.
    QCoro::Task<void> releasing = ownerWork([&steps, lock] { steps.releaseLock(lock); });
    co_await std::move(releasing);
    if (ending) std::rethrow_exception(ending);
}

std::string nativeLifecycleOwnerStopLine(const std::exception_ptr& error) {
    return "Native lifecycle owner stopped: " + errorDomainAndCode(error) + "; no force\n";
}

}  // namespace tessarine
