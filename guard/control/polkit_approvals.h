#pragma once

// An administrator's approval of a client process, asked of polkit: the
// project's actions say auth_admin for every subject, so polkit has the
// person at that process's agent authenticate as an administrator, and
// answers the service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "guard/control/authorization_rights.h"

namespace tessarine {

// Whether polkit grants `action` to process `pid` of `uid` that started at
// `startTicks`, so that a reused pid never passes, the person asked through
// their agent. Blocks for the answer, at most kAdministratorAnswerTime.
bool polkitGrants(const std::string& action, int32_t pid, uint64_t startTicks, uint32_t uid);

// Approvals asked off the caller's thread, so that one person's prompt never
// holds another's request: each question runs on a thread of its own. As the
// rights' rule says (not shared, a 60 s timeout), an approval holds for 60 s
// for the one process and right it was asked for, and a question that process
// asks again meanwhile waits for the same answer. At most one question per
// user and kMaximumPending in all are open; one more is refused at once.
class PolkitApprovals : public std::enable_shared_from_this<PolkitApprovals> {
public:
    using Check = std::function<bool(const std::string& right, const StorageGuardAuthorizationPeer& peer)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr size_t kMaximumPending = 4;
    static constexpr size_t kMaximumWaiting = 8;
    static constexpr std::chrono::seconds kApprovalLifetime{60};

    explicit PolkitApprovals(Check check = liveCheck, Clock clock = std::chrono::steady_clock::now)
        : check_(std::move(check)), clock_(std::move(clock)) {}

    // Reports once, from the question's thread, or from this one when the
    // answer is known (or refused) at once.
    void approve(const std::string& right, const StorageGuardAuthorizationPeer& peer, std::function<void(bool)> done);

private:
    using Subject = std::tuple<uint32_t, int32_t, uint64_t, std::string>;
    static bool liveCheck(const std::string& right, const StorageGuardAuthorizationPeer& peer) {
        return polkitGrants(right, peer.pid, peer.startTicks, peer.uid);
    }
    void answered(const Subject& subject, bool approved);

    Check check_;
    Clock clock_;
    std::mutex lock_;
    std::map<Subject, std::vector<std::function<void(bool)>>> pending_;
    std::map<Subject, std::chrono::steady_clock::time_point> approvedUntil_;
};

}  // namespace tessarine
