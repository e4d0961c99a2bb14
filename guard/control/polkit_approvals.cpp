/*
 * Asks polkit about a process and shares the answer among callers. Each request is settled at
 * once, joins an open question, or starts a detached thread that blocks in the check. Both maps
 * are guarded by one lock, which is held neither during the check nor while callbacks run.
 */
#include "guard/control/polkit_approvals.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/process/run_process.h"

namespace tessarine {

bool polkitGrants(const std::string& action, int32_t pid, uint64_t startTicks, uint32_t uid) {
    const std::string subject = std::to_string(pid) + "," + std::to_string(startTicks) + "," + std::to_string(uid);
    const ProcessResult checked =
        runProcess("/usr/bin/pkcheck", {"--action-id", action, "--process", subject, "--allow-user-interaction"},
                   std::chrono::duration<double>(kAdministratorAnswerTime));
    return checked.exited && checked.status == 0;
}

void PolkitApprovals::approve(const std::string& right, const StorageGuardAuthorizationPeer& peer,
                              std::function<void(bool)> done) {
    const Subject subject{peer.uid, peer.pid, peer.startTicks, right};
    enum class Next { approved, refused, waits, asks } next;
    {
        std::lock_guard guard(lock_);
        const auto now = clock_();
        std::erase_if(approvedUntil_, [&](const auto& entry) { return entry.second <= now; });
        const auto waiting = pending_.find(subject);
        // Any open question of this uid counts, even for another process or right, so a second
        // subject of the same user is refused rather than queued.
        const bool userAsks = std::any_of(pending_.begin(), pending_.end(),
                                          [&](const auto& entry) { return std::get<0>(entry.first) == peer.uid; });
        if (approvedUntil_.count(subject))
            next = Next::approved;
        else if (waiting != pending_.end())
            next = waiting->second.size() < kMaximumWaiting ? Next::waits : Next::refused;
        else
            next = userAsks || pending_.size() >= kMaximumPending ? Next::refused : Next::asks;
        // The callback is moved only on these two paths; the immediate answer below still needs
        // it.
        if (next == Next::waits || next == Next::asks) pending_[subject].push_back(std::move(done));
    }
    if (next == Next::approved || next == Next::refused) return done(next == Next::approved);
    if (next == Next::waits) return;
    try {
        // The thread is detached, so it holds a shared pointer to keep this object alive until the
        // answer is delivered.
        std::thread([self = shared_from_this(), subject, right, peer] {
            self->answered(subject, self->check_(right, peer));
        }).detach();
    } catch (const std::system_error&) {
        // Others may have joined the list since the lock was released; this answers them too and
        // frees the slot.
        answered(subject, false);
    }
}

void PolkitApprovals::answered(const Subject& subject, bool approved) {
    std::vector<std::function<void(bool)>> waiting;
    {
        std::lock_guard guard(lock_);
        // Removing the question and recording the approval under one lock leaves no gap in which a
        // repeat request would prompt again.
        waiting = std::move(pending_[subject]);
        pending_.erase(subject);
        if (approved) approvedUntil_[subject] = clock_() + kApprovalLifetime;
    }
    // Called without the lock, so a callback may call approve() again without deadlock.
    for (auto& done : waiting) done(approved);
}

}  // namespace tessarine
