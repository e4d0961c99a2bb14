/*
 * Chooses which denial notice to show and later confirms its source against a fresh batch.
 * select() vets the whole batch, sorts its notices into retired and eligible, and picks one of the
 * eligible by reason. It reads lastShown but never adds to it, so the repeat interval works only
 * if the caller records what was shown. Both functions take `now` on the same uptime scale as the
 * expiries.
 */
#include "app/protection/storage_guard_notice_selection.h"

#include <algorithm>

namespace tessarine {
namespace {

using Reason = StorageGuardDenialNotice::Reason;

// Compares every pair; callers test the batch size first, so the work stays bounded by
// kMaximumNotices.
bool hasRepeatedID(const std::vector<StorageGuardDenialNotice>& notices) {
    for (size_t i = 0; i < notices.size(); ++i)
        for (size_t j = i + 1; j < notices.size(); ++j)
            if (notices[i].id == notices[j].id) return true;
    return false;
}

// The expiry instant itself is already expired: with an expiry of 100, 99 is live and 100 is not.
// A notice without an expiry never expires here.
bool expiredAt(const StorageGuardDenialNotice& notice, uint64_t now) {
    return notice.expiresAtUptimeNanoseconds && now >= *notice.expiresAtUptimeNanoseconds;
}

}  // namespace

std::optional<StorageGuardNoticePresentationState::Selection> StorageGuardNoticePresentationState::select(
    const StorageGuardNoticeBatch& batch, const StorageGuardStatus& status, uint64_t now) {
    // One bad property rejects the whole batch, before any state is touched.
    if (batch.instance != status.instance || batch.notices.size() > kMaximumNotices || hasRepeatedID(batch.notices))
        return std::nullopt;
    if (batch.requiresAcknowledgement &&
        std::any_of(batch.notices.begin(), batch.notices.end(),
                    [](const StorageGuardDenialNotice& notice) { return !notice.expiresAtUptimeNanoseconds; }))
        return std::nullopt;

    // Display times belong to one service instance; a new one starts with no history, so its first
    // notices are not held back.
    if (instance != batch.instance) {
        instance = batch.instance;
        lastShown.clear();
    }
    Selection selection;
    std::vector<const StorageGuardDenialNotice*> eligible;
    for (const StorageGuardDenialNotice& notice : batch.notices) {
        const auto shown = lastShown.find(notice.presentationKey());
        // A recorded time later than `now` does not count as recent, and testing it first keeps
        // the unsigned subtraction from wrapping.
        const bool recentlyShown =
            shown != lastShown.end() && shown->second <= now && now - shown->second < kRepeatIntervalNanoseconds;
        if (expiredAt(notice, now) || recentlyShown)
            selection.retiredIDs.push_back(notice.id);
        else
            eligible.push_back(&notice);
    }
    // Reason outranks batch order, which only decides within a reason: from change A, deletion B,
    // deletion C, the choice is B. Those passed over are not retired.
    for (Reason reason : {Reason::openStorage, Reason::deletion, Reason::change}) {
        const auto first =
            std::find_if(eligible.begin(), eligible.end(),
                         [reason](const StorageGuardDenialNotice* notice) { return notice->reason == reason; });
        if (first != eligible.end()) {
            selection.notice = **first;
            break;
        }
    }
    return selection;
}

std::optional<StorageGuardDeniedSource> confirmedDeniedSource(const StorageGuardDenialNotice& shown,
                                                              const std::optional<StorageGuardNoticeBatch>& fresh,
                                                              const Uuid& instance, uint64_t now) {
    if (!fresh || fresh->instance != instance || !fresh->requiresAcknowledgement || fresh->notices.empty() ||
        fresh->notices.size() > StorageGuardNoticePresentationState::kMaximumNotices || hasRepeatedID(fresh->notices))
        return std::nullopt;
    const auto same = std::find_if(fresh->notices.begin(), fresh->notices.end(),
                                   [&](const StorageGuardDenialNotice& notice) { return notice.id == shown.id; });
    if (same == fresh->notices.end() || !same->expiresAtUptimeNanoseconds || expiredAt(*same, now) ||
        !(same->presentationKey() == shown.presentationKey()))
        return std::nullopt;
    // Two absent sources do not count as a match; there must be a source on both sides, and the
    // same one.
    if (!same->source || !shown.source || !(*same->source == *shown.source)) return std::nullopt;
    return same->source;
}

}  // namespace tessarine
