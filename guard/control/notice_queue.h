#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "guard/protocol/control_records.h"

namespace tessarine {

// The admitted notices per user, oldest first, until acknowledged or 30
// seconds after they were first queued. At most 128 users and one notice per
// kind of refusal (so four per user). Touched on the control worker only.
class StorageGuardNoticeQueue {
public:
    static constexpr size_t kMaximumUsers = 128;
    static constexpr uint64_t kLifetimeNanoseconds = 30'000'000'000ull;

    // Adds a notice, or merges into the queued one of the same kind (which
    // keeps its identifier and expiry and loses a source that differs).
    // False when declined: a 129th user, or a time too late to expire.
    bool append(uint32_t uid, StorageGuardDenialNotice::Reason reason, uint64_t now, bool trashMove,
                const std::optional<StorageGuardDeniedSource>& source);
    void removeExpired(uint64_t now);
    // Ids that match nothing are ignored.
    void acknowledge(uint32_t uid, const std::vector<Uuid>& ids, uint64_t now);
    // The user's list as it stands; nothing is consumed.
    std::vector<StorageGuardDenialNotice> notices(uint32_t uid) const;
    // Each user with notices, and the latest expiry among them.
    std::map<uint32_t, uint64_t> deadlines() const;

private:
    std::map<uint32_t, std::vector<StorageGuardDenialNotice>> byUser_;
};

// The batch's JSON within 8192 bytes where possible: sources are dropped from
// the last notice backwards until it fits; a batch that cannot fit is sent
// whole. None when encoding fails.
std::optional<std::vector<uint8_t>> encodedForReply(const StorageGuardNoticeBatch& batch);

}  // namespace tessarine
