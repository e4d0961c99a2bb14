/*
 * Holds each user's pending notices and encodes batches of them for a reply. Appending and
 * acknowledging first sweep out expired notices, while reading the list or the deadlines does not.
 * A user whose list becomes empty is removed from the map, which frees a place under the user
 * limit.
 */
#include "guard/control/notice_queue.h"

#include <algorithm>

#include "guard/protocol/guard_json.h"
#include "guard/protocol/request_checks.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

constexpr size_t kNoticeReplyBudget = 8192;

// The trash flag separates kinds for a change alone; with another reason it is ignored, so such
// refusals merge whatever the flag says.
bool keyFlag(StorageGuardDenialNotice::Reason reason, bool trashMove) {
    return trashMove && reason == StorageGuardDenialNotice::Reason::change;
}

// What a notice may show of the file: never for an open storage, and only a
// well-formed storage path.
std::optional<StorageGuardDeniedSource> shownSource(StorageGuardDenialNotice::Reason reason,
                                                    const std::optional<StorageGuardDeniedSource>& source) {
    if (reason == StorageGuardDenialNotice::Reason::openStorage || !source || !isWellFormedStorageRequest(*source))
        return std::nullopt;
    return source;
}

}  // namespace

bool StorageGuardNoticeQueue::append(uint32_t uid, StorageGuardDenialNotice::Reason reason, uint64_t now,
                                     bool trashMove, const std::optional<StorageGuardDeniedSource>& source) {
    removeExpired(now);
    const bool flag = keyFlag(reason, trashMove);
    auto user = byUser_.find(uid);
    if (user != byUser_.end()) {
        for (StorageGuardDenialNotice& queued : user->second) {
            if (queued.reason != reason || keyFlag(queued.reason, queued.trashMove) != flag) continue;
            // Two absent sources do not count as the same, but the result is still no source. Once
            // dropped, a source stays dropped: A, then B, then A again leaves the merged notice
            // without a file.
            const bool same = queued.source && source && *queued.source == *source;
            queued.trashMove = flag;
            queued.source = shownSource(reason, same ? queued.source : std::nullopt);
            return true;
        }
    }
    // Tested after the merge loop, so a full map turns away new users but not those already
    // queued.
    if (user == byUser_.end() && byUser_.size() >= kMaximumUsers) return false;
    // Without this test the sum could wrap to a small number, and the next sweep would discard the
    // notice at once.
    if (now > UINT64_MAX - kLifetimeNanoseconds) return false;
    byUser_[uid].push_back(
        StorageGuardDenialNotice{randomUuid(), reason, shownSource(reason, source), flag, now + kLifetimeNanoseconds});
    return true;
}

void StorageGuardNoticeQueue::removeExpired(uint64_t now) {
    for (auto user = byUser_.begin(); user != byUser_.end();) {
        std::erase_if(user->second, [now](const StorageGuardDenialNotice& notice) {
            // The expiry instant itself counts as expired: a notice queued at 5 s is gone in a
            // sweep at 35 s.
            return notice.expiresAtUptimeNanoseconds && now >= *notice.expiresAtUptimeNanoseconds;
        });
        // Erasing yields the next valid iterator, so the loop header must not advance.
        user = user->second.empty() ? byUser_.erase(user) : std::next(user);
    }
}

void StorageGuardNoticeQueue::acknowledge(uint32_t uid, const std::vector<Uuid>& ids, uint64_t now) {
    removeExpired(now);
    auto user = byUser_.find(uid);
    if (user == byUser_.end()) return;
    std::erase_if(user->second, [&](const StorageGuardDenialNotice& notice) {
        return std::find(ids.begin(), ids.end(), notice.id) != ids.end();
    });
    if (user->second.empty()) byUser_.erase(user);
}

std::vector<StorageGuardDenialNotice> StorageGuardNoticeQueue::notices(uint32_t uid) const {
    auto user = byUser_.find(uid);
    return user == byUser_.end() ? std::vector<StorageGuardDenialNotice>{} : user->second;
}

std::map<uint32_t, uint64_t> StorageGuardNoticeQueue::deadlines() const {
    std::map<uint32_t, uint64_t> deadlines;
    // A user's first lookup creates a zero, which the maximum then replaces.
    for (const auto& [uid, notices] : byUser_)
        for (const auto& notice : notices)
            if (notice.expiresAtUptimeNanoseconds)
                deadlines[uid] = std::max(deadlines[uid], *notice.expiresAtUptimeNanoseconds);
    return deadlines;
}

std::optional<std::vector<uint8_t>> encodedForReply(const StorageGuardNoticeBatch& batch) {
    auto encode = [](const StorageGuardNoticeBatch& record) -> std::optional<std::vector<uint8_t>> {
        try {
            return encodeGuardRecord(record);
        } catch (...) {
            return std::nullopt;
        }
    };
    auto bytes = encode(batch);
    if (!bytes || bytes->size() <= kNoticeReplyBudget) return bytes;
    StorageGuardNoticeBatch trimmed = batch;
    // Lists run oldest first, so the newest notices lose their file first. Encoding again after
    // each removal stops the trimming as soon as the batch fits; the notices themselves all stay.
    for (auto notice = trimmed.notices.rbegin(); notice != trimmed.notices.rend(); ++notice) {
        if (!notice->source) continue;
        notice->source.reset();
        bytes = encode(trimmed);
        if (!bytes || bytes->size() <= kNoticeReplyBudget) return bytes;
    }
    // Reached with the batch still over budget and no sources left to drop.
    return bytes;
}

}  // namespace tessarine
