/*
 * Decides when a user with pending notices is woken. The worker polls while users are pending and
 * requests a wake if the foreground user is among them. The gate spaces out attempts without a
 * lock, relying on its owner's queue, while the deadline table locks because two queues use it.
 */
#include "guard/control/notice_wake.h"

#include <cstdlib>

#include "guard/control/ordinary_users.h"

namespace tessarine {

bool StorageGuardNoticeWakeGate::admit(uint32_t uid, uint64_t now) {
    if (!isOrdinaryUser(uid)) return false;
    // An attempt made at 5 s still counts at 14.9 s and is dropped at 15 s. Checking for a later
    // stamp first keeps the unsigned subtraction from wrapping.
    std::erase_if(attempted, [now](const auto& attempt) {
        return !(now < attempt.second || now - attempt.second < kSpacingNanoseconds);
    });
    // A full table refuses new users too, until an entry expires.
    if (!attempted.empty() && (attempted.size() >= kMaximumUsers || attempted.contains(uid))) return false;
    attempted[uid] = now;
    return true;
}

void StorageGuardNoticeWakeEligibility::replace(std::map<uint32_t, uint64_t> deadlines) {
    std::lock_guard guard(lock_);
    deadlines_ = std::move(deadlines);
}

bool StorageGuardNoticeWakeEligibility::allows(uint32_t uid, uint64_t now) const {
    std::lock_guard guard(lock_);
    auto found = deadlines_.find(uid);
    return found != deadlines_.end() && now < found->second;
}

StorageGuardNoticeRetryWorker::StorageGuardNoticeRetryWorker(SerialQueue& worker, Operations operations)
    : worker_(worker), operations_(std::move(operations)) {}

void StorageGuardNoticeRetryWorker::evaluate() {
    // The queue is what keeps the notice state consistent; anything else is a fault.
    if (!worker_.isCurrent()) std::abort();
    const uint64_t now = uint64_t(worker_.clock()->now().count());
    const std::set<uint32_t> users = operations_.pendingUsers(now);
    if (users.empty()) {
        timer_.reset();
        return;
    }
    if (!timer_) {
        // The worker owns the timer, so a strong pointer here would keep the worker alive while
        // the timer runs.
        std::weak_ptr<StorageGuardNoticeRetryWorker> weak = weak_from_this();
        timer_ = worker_.scheduleRepeating(kCadence, kCadence, [weak] {
            if (auto self = weak.lock()) self->evaluate();
        });
    }
    const std::optional<uint32_t> console = operations_.foregroundUser();
    if (console && isOrdinaryUser(*console) && users.contains(*console)) operations_.wake(*console);
}

}  // namespace tessarine
