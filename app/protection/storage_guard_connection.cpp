/*
 * Opens the channel to the protection service, exchanges requests and replies on it, and supplies
 * queues for whole transactions. open checks the folder, the binary and the peer before it reads
 * the hello, whose selector list later decides whether roundTrip sends anything. Every wait goes
 * through waitUntil against the caller's deadline. A connection's request counter and selectors
 * have no lock, so its calls must come one after another.
 */
#include "app/protection/storage_guard_connection.h"

#include <unistd.h>

#include <algorithm>

#include "platform/files/path_names.h"

namespace tessarine {
namespace {

using Wait = ControlClientChannel::Wait;

// Reads with `read(pollMilliseconds, wakeDescriptor)` until something comes
// or the deadline has passed on its clock.
template <class Read>
Wait waitUntil(ClockDeadline& deadline, Read read) {
    // A poll that runs out or is woken only leads back to the deadline's own clock, which alone
    // decides the time-out. Callers therefore never receive woken.
    for (;;) {
        if (deadline.passed()) return Wait::timedOut;
        const Wait wait = read(deadline.pollMilliseconds(), deadline.wakeDescriptor());
        if (wait != Wait::timedOut && wait != Wait::woken) return wait;
    }
}

}  // namespace

bool isExpectedStorageGuard(const PeerCredentials& peer, const ExecutableIdentity& service) {
    if (peer.uid != 0) return false;
    switch (processRunsExecutable(peer.pid, service)) {
        case ExecutableMatch::matches:
            return true;
        // A client that is not root then relies on the peer's uid alone; for a root client, an
        // unreadable executable counts as a mismatch.
        case ExecutableMatch::unreadable:
            return ::geteuid() != 0;
        case ExecutableMatch::differs:
            break;
    }
    return false;
}

std::optional<StorageGuardClientFailure> StorageGuardConnection::open(const StorageGuardClientEndpoint& endpoint,
                                                                      ClockDeadline& deadline) {
    if (!isRootControlledDirectory(parentDirectory(endpoint.socketPath))) return StorageGuardClientFailure::unavailable;
    const auto service = rootControlledBinary(endpoint.serviceExecutable);
    // The binary's identity must be known before connecting, because the peer is compared with it
    // next.
    if (!service || channel_.connect(endpoint.socketPath) != 0) return StorageGuardClientFailure::unavailable;
    if (!isExpectedStorageGuard(channel_.peer(), *service)) return StorageGuardClientFailure::unavailable;
    // The hello is part of setting up the connection, which the first time-out covers.
    ControlHello hello;
    switch (waitUntil(deadline, [&](int wait, int wake) { return channel_.readHello(wait, hello, wake); })) {
        case Wait::reply:
            selectors_ = std::move(hello.selectors);
            return std::nullopt;
        case Wait::timedOut:
            return StorageGuardClientFailure::timedOut;
        case Wait::ended:
        case Wait::malformed:
        // waitUntil does not return woken; the case is listed to keep the switch complete.
        case Wait::woken:
            break;
    }
    return StorageGuardClientFailure::unavailable;
}

StorageGuardClientResult<std::vector<uint8_t>> StorageGuardConnection::roundTrip(ControlRequest request,
                                                                                 ClockDeadline& deadline) {
    request.id = ++lastID_;
    // For an unlisted selector the loop still reads, so the caller gets timedOut unless the
    // connection ends or breaks first.
    const bool answered = std::find(selectors_.begin(), selectors_.end(), request.selector) != selectors_.end();
    if (answered && !channel_.send(request)) return StorageGuardClientFailure::unavailable;
    for (;;) {
        ControlReply reply;
        switch (waitUntil(deadline, [&](int wait, int wake) { return channel_.readReply(wait, reply, wake); })) {
            case Wait::reply:
                // The answer to an earlier request that timed out can still arrive: while request
                // 3 is waiting, a reply with id 2 is dropped and the wait goes on against the same
                // deadline.
                if (reply.id != request.id) continue;
                if (reply.data.size() > kLargestStorageGuardReply) return StorageGuardClientFailure::invalidReply;
                return std::move(reply.data);
            case Wait::timedOut:
                return StorageGuardClientFailure::timedOut;
            case Wait::ended:
            case Wait::malformed:
            case Wait::woken:
                return StorageGuardClientFailure::unavailable;
        }
    }
}

StorageGuardClientResult<StorageGuardStatus> fetchStatusOn(StorageGuardConnection& connection,
                                                           ClockDeadline& deadline) {
    // The leading 0 is only a placeholder, as roundTrip assigns the id.
    auto data = connection.roundTrip({0, "fetchStatusWithReply:", {}, std::nullopt, false}, deadline);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&data)) return *failure;
    auto status = decodeStorageGuardReply<StorageGuardStatus>(std::get<std::vector<uint8_t>>(data));
    if (!status) return StorageGuardClientFailure::invalidReply;
    return *status;
}

// Takes the queue parked last or makes a new one, so transactions running at the same time do not
// wait behind each other. The lock covers the idle list only, not the work.
void StorageGuardTransactionQueues::run(std::function<void()> work) {
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard guard(lock_);
        if (!idle_.empty()) {
            queue = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!queue) queue = std::make_shared<SerialQueue>(label_);
    // The closure takes over the shared pointer and keeps the queue alive while it runs; the
    // reference still names the queue after that move. The closure also holds a bare this, so this
    // object must outlive its running transactions.
    auto& target = *queue;
    target.async([this, queue = std::move(queue), work = std::move(work)]() mutable {
        work();
        finished(std::move(queue));
    });
}

void StorageGuardTransactionQueues::finished(std::shared_ptr<SerialQueue> queue) {
    std::lock_guard guard(lock_);
    // Runs on the very queue it parks. With four already idle, a fifth is let go instead.
    if (idle_.size() < kKeptIdle) return idle_.push_back(std::move(queue));
    // The queue cannot join itself: the last reference goes to the utility queue.
    utilityQueue().async([queue = std::move(queue)] {});
}

}  // namespace tessarine
