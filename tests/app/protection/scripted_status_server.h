/*
 * Answers a client's status and mount requests over a socket in a temporary folder, and runs
 * coroutines to their end on the main event loop. Requests are handled on other threads than the
 * test's, so the script, the recorded requests and the fetch count share one lock. A test creates
 * the server, confirms that it listens, scripts its answers, gives `endpoint()` to a client and
 * collects the outcome with `awaitEnding`.
 */
#pragma once

// An in-process stand-in for the protection service: this test binary (root,
// in a root-owned folder) passes the client's peer checks. Status replies come
// from a script, each fetch taking the next until the last, which then
// repeats; mount requests are recorded and answered by a scripted function.

#include <unistd.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/protection/storage_guard_async.h"
#include "app/protection/storage_guard_mount_preparation.h"
#include "app/runtime/main_actor.h"
#include "guard/protocol/guard_json.h"
#include "platform/ipc/seqpacket_channel.h"
#include "tests/support/interface_support.h"

namespace tessarine::protection_testing {

// Follows the link that Linux keeps to the running binary; `read_symlink` throws if it cannot be
// read.
inline std::string testExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A status that is ready for mounts in every field.
inline StorageGuardStatus readyStatus(const Uuid& instance) {
    StorageGuardStatus status;
    status.instance = instance;
    status.revision = 3;
    status.desiredEnabled = true;
    status.appliedEnabled = true;
    status.backendConnected = true;
    status.subscriptionsVerified = true;
    status.productionPolicyInstalled = true;
    status.directoryIndexReady = true;
    status.readiness = StorageGuardReadiness::working;
    status.openStorageProtectionAlwaysOn = true;
    status.readerOpenProtectionSupported = true;
    return status;
}

// The same, while the index is still being prepared.
inline StorageGuardStatus preparingStatus(const Uuid& instance) {
    // Built from the ready status, so instance and revision match and a client sees only the index
    // flag and the readiness change.
    StorageGuardStatus status = readyStatus(instance);
    status.directoryIndexReady = false;
    status.readiness = StorageGuardReadiness::preparingIndex;
    return status;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

class ScriptedStatusServer {
public:
    using MountAnswer = std::function<std::vector<uint8_t>(const StorageGuardMountRequest&)>;

    ScriptedStatusServer() {
        ControlListener::Handlers handlers;
        handlers.accept = [](const auto&) { return true; };
        handlers.ended = [](const auto&) {};
        // Chooses the answer under the lock and replies after releasing it, so sending does not
        // hold up the test's accessors.
        handlers.request = [this](const std::shared_ptr<ControlConnection>& connection, ControlRequest request) {
            std::vector<uint8_t> answer;
            {
                std::lock_guard hold(lock_);
                if (request.selector == "fetchStatusWithReply:") {
                    ++statusFetches_;
                    // With nothing scripted the client gets no reply, yet the fetch has already
                    // been counted.
                    if (statuses_.empty()) return;
                    answer = encodeGuardRecord(statuses_.front());
                    // Keeps the last status in place: with A and B scripted, three fetches get A,
                    // B and B.
                    if (statuses_.size() > 1) statuses_.erase(statuses_.begin());
                } else {
                    // Any other selector is read as a mount request. A body that does not decode
                    // is neither recorded nor answered.
                    const auto decoded = decodeGuardRecord<StorageGuardMountRequest>(request.data);
                    if (!decoded) return;
                    mountRequests_.push_back(*decoded);
                    // Runs with `lock_` held, so a mount answer must not call `mountRequests`,
                    // `script` or another member that takes it. The static `leaseFor` and
                    // `acceptAnswer` take no lock.
                    answer = mountAnswer_ ? mountAnswer_(*decoded) : acceptAnswer(*decoded);
                }
            }
            connection->reply(request.id, std::move(answer));
        };
        // Zero means success. Any other result shows only as `listening()` being false, so tests
        // have to ask.
        listening_ = listener_.listen(folder_.file("control.sock"),
                                      {1, {"fetchStatusWithReply:", "updateMountedStorage:withReply:"}}, handlers) == 0;
    }

    bool listening() const { return listening_; }
    // Replaces what is left of an earlier script but does not reset the fetch count.
    void script(std::vector<StorageGuardStatus> statuses) {
        std::lock_guard hold(lock_);
        statuses_ = std::move(statuses);
    }
    void answerMounts(MountAnswer answer) {
        std::lock_guard hold(lock_);
        mountAnswer_ = std::move(answer);
    }
    int statusFetches() const {
        std::lock_guard hold(lock_);
        return statusFetches_;
    }
    std::vector<StorageGuardMountRequest> mountRequests() const {
        std::lock_guard hold(lock_);
        return mountRequests_;
    }
    StorageGuardClientEndpoint endpoint() const {
        StorageGuardClientEndpoint endpoint;
        endpoint.socketPath = folder_.file("control.sock");
        endpoint.serviceExecutable = testExecutable();
        return endpoint;
    }

    // Accepts with the lease the request names, protecting readers.
    static StorageGuardMountLease leaseFor(const StorageGuardMountRequest& request) {
        // Echoes the instance and lease of the request, so the reply fits whichever request it
        // answers; the node is fixed.
        return {request.instance, request.lease, StorageGuardNodeID{64769, 4242, 1700000000, 5}, true};
    }
    static std::vector<uint8_t> acceptAnswer(const StorageGuardMountRequest& request) {
        return encodeGuardRecord(StorageGuardMountReply{request.instance, leaseFor(request), true});
    }

private:
    testing::TemporaryFolder folder_;
    mutable std::mutex lock_;
    std::vector<StorageGuardStatus> statuses_;
    MountAnswer mountAnswer_;
    int statusFetches_ = 0;
    std::vector<StorageGuardMountRequest> mountRequests_;
    // Declared after the state its handlers use, so it is destroyed before that state and before
    // the folder holding its socket.
    ControlListener listener_;
    bool listening_ = false;
};

// How an awaited operation ended.
template <class T>
struct Ending {
    // Of value, failure and cancelled at most one is set.
    std::optional<T> value;
    std::optional<StorageGuardClientFailure> failure;
    bool cancelled = false;
    bool done = false;
};
template <>
struct Ending<void> {
    // An optional cannot hold void, so a flag takes the place of the value.
    bool succeeded = false;
    std::optional<StorageGuardClientFailure> failure;
    bool cancelled = false;
    bool done = false;
};

// The coroutine writes through the reference, so `ending` has to live until it finishes.
template <class T>
QCoro::Task<> recordEnding(QCoro::Task<T> task, Ending<T>& ending) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            ending.succeeded = true;
        } else {
            ending.value = co_await std::move(task);
        }
    } catch (StorageGuardClientFailure failure) {
        ending.failure = failure;
    } catch (const CancellationError&) {
        ending.cancelled = true;
    }
    // Set last, when the outcome is already written, because `awaitEnding` stops pumping on it.
    ending.done = true;
}

// Runs the main actor's event loop until `done` holds or a minute passed:
// replies come from other threads, so an idle turn waits a little.
inline bool pumpUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < giveUp) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        // Asks again so that a turn which finished the work returns without sleeping; otherwise it
        // gives the replying threads half a millisecond.
        if (!done()) ::usleep(500);
    }
    // One more look, so work that finished in the last turn counts even if the minute is over.
    return done();
}

template <class T>
Ending<T> awaitEnding(QCoro::Task<T> task) {
    Ending<T> ending;
    auto recording = recordEnding(std::move(task), ending);
    // The result is not needed here: if the minute runs out, the caller sees an ending whose
    // `done` is still false.
    pumpUntil([&] { return ending.done; });
    return ending;
}

}  // namespace tessarine::protection_testing
