/*
 * Writes a session's snapshot and keeps its lifecycle owner in step through three tables: required
 * says whether an owner is wanted, starts holds a launch in progress, and owners holds those
 * installed. Other callers can change these tables during any await, so decisions are checked
 * again afterwards. An owner is ensured before the write of an open phase and handed off after the
 * write of a finished one.
 */
#include "app/volumes/native/route/native_snapshot_persist.h"

#include <exception>
#include <memory>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/volumes/volume_manager.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using LifecycleOwner = std::shared_ptr<NativeTVCLifecycleOwner>;

QCoro::Task<> handOffLifecycleOwner(LifecycleOwner owner) {
    QCoro::Task<> releasing = runBlockingWork(WorkPriority::userInitiated, [owner] { owner->handOff(); });
    co_await std::move(releasing);
}

}  // namespace

QCoro::Task<> persistNativeSnapshot(NativeSessionContext context, NativeSessionSnapshot snapshot) {
    VolumeManager& manager = *context.manager;
    const Uuid requestID = snapshot.requestID;
    const bool closed = snapshot.phase == NativeTVCSessionPhase::closed;
    if (!context.binding->initialSnapshot && manager.system().native->nativeLifecycleOwnerEnabled && !closed) {
        // Must come before the call below, which returns at once for a session that is not marked
        // as required.
        manager.nativeLifecycle().required.insert(requestID);
        QCoro::Task<> ensuring = manager.ensureNativeLifecycleOwner(requestID, context.binding->recordURL.path());
        co_await std::move(ensuring);
    }

    auto write = [snapshot, url = context.binding->recordURL] { writeNativeSessionRecord(snapshot, url); };
    QCoro::Task<> writing = runBlockingWork(WorkPriority::userInitiated, std::move(write));
    co_await std::move(writing);
    // Set after the write has returned, so a failed write leaves the previously written snapshot
    // in place.
    context.cells->lastWritten = snapshot;
    // A closed session with a retired registration still has work to finalize and keeps its owner,
    // its required mark and its lock.
    if (!closed || snapshot.retiredRegistration) co_return;

    NativeLifecycleTables& tables = manager.nativeLifecycle();
    // Erased before anything is awaited: a launch still in progress then finds the session no
    // longer required and hands its new owner off instead of installing it.
    tables.required.erase(requestID);
    // The owner first: it must find the closed record once its input ends.
    if (auto owner = tables.owners.extract(requestID); owner && owner.mapped()) {
        QCoro::Task<> releasing = handOffLifecycleOwner(std::move(owner.mapped()));
        co_await std::move(releasing);
    }
    if (std::shared_ptr<NativeTVCLifecycleLock> lock = manager.takeNativeRecoveryLock(requestID)) {
        QCoro::Task<> releasing = runBlockingWork(WorkPriority::userInitiated, [lock] { lock->release(); });
        co_await std::move(releasing);
    }
}

QCoro::Task<> ensureNativeLifecycleOwner(VolumeManager& manager, Uuid requestID, std::string recordPath,
                                         std::string executable) {
    NativeLifecycleTables& tables = manager.nativeLifecycle();
    const auto ownerNow = [&tables, &requestID]() -> LifecycleOwner {
        const auto found = tables.owners.find(requestID);
        return found == tables.owners.end() ? nullptr : found->second;
    };
    LifecycleOwner stopped;
    // Repeats until the owner found stopped is still the one in the table. If A has stopped but B
    // was installed during the question, B is asked next; with no owner at all, null equals null
    // and the loop ends at once.
    for (;;) {
        if (!tables.required.contains(requestID)) co_return;
        stopped = nullptr;
        if (LifecycleOwner owner = ownerNow()) {
            QCoro::Task<bool> asking =
                runBlockingWork(WorkPriority::userInitiated, [owner] { return owner->isRunning(); });
            if (co_await std::move(asking)) co_return;
            stopped = std::move(owner);
        }
        // The table may have changed while the question was pending.
        if (ownerNow() == stopped) break;
    }

    NativeLifecycleStart start;
    // Finding and inserting happen without a suspension, so callers arriving during a launch join
    // it instead of starting a second process. The token tells this launch from a later one for
    // the same session.
    if (const auto running = tables.starts.find(requestID); running != tables.starts.end()) {
        start = running->second;
    } else {
        start.token = randomUuid();
        start.task = SharedTask<LifecycleOwner>(
            launchNativeLifecycleOwner(StorageURL::fileURL(recordPath), requestID, stopped, std::move(executable)));
        tables.starts[requestID] = start;
    }

    LifecycleOwner owner;
    std::exception_ptr failure;
    try {
        owner = co_await start.task;
    } catch (...) {
        failure = std::current_exception();
    }
    const auto entry = tables.starts.find(requestID);
    // The first caller to resume erases the entry. The others then find none, or a newer launch
    // with another token, which they must leave alone.
    const bool current = entry != tables.starts.end() && entry->second.token == start.token;
    if (current) tables.starts.erase(entry);
    // Thrown after the entry is erased, so that the next call can launch again instead of joining
    // a failed start.
    if (failure) std::rethrow_exception(failure);
    // Another caller awaiting the same start installed its owner already.
    if (!current) co_return;
    if (tables.required.contains(requestID)) {
        tables.owners[requestID] = std::move(owner);
        co_return;
    }
    // The session closed while its owner was starting, so the owner is handed off without entering
    // the table.
    QCoro::Task<> releasing = handOffLifecycleOwner(std::move(owner));
    co_await std::move(releasing);
}

}  // namespace tessarine
