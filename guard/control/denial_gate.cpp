/*
 * Keeps one entry per user and notice kind under a mutex, and lets the entry's start time and file
 * fingerprint decide whether another refusal earns a notice.
 */
#include "guard/control/denial_gate.h"

namespace tessarine {

bool StorageGuardDenialGate::admit(uint32_t uid, StorageGuardDenialNotice::Reason reason, uint64_t now, bool trashMove,
                                   const std::optional<StorageGuardDeniedSource>& source) {
    std::lock_guard guard(lock_);
    std::optional<std::array<uint8_t, 32>> fingerprint;
    if (source) fingerprint = source->fingerprint();
    const StorageGuardDenialNotice::PresentationKey key{
        reason, trashMove && reason == StorageGuardDenialNotice::Reason::change};
    auto user = times_.find(uid);
    if (user == times_.end() && times_.size() >= kMaximumUsers) return false;
    if (user != times_.end()) {
        auto entry = user->second.find(key);
        if (entry != user->second.end()) {
            Entry& known = entry->second;
            // A clock reading before the window's start counts as inside it.
            if (now < known.time || now - known.time < kWindowNanoseconds) {
                if (!known.source) return false;
                if (fingerprint && *fingerprint == *known.source) return false;
                // Clearing the source silences the rest of the window without moving its start:
                // file A at 0 s and file B at 4 s both pass, a refusal at 5 s is dropped, and one
                // at 10 s opens a new window.
                known.source.reset();
                return true;
            }
        }
    }
    times_[uid][key] = Entry{now, fingerprint};
    return true;
}

}  // namespace tessarine
