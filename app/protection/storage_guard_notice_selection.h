#pragma once

// Which pending denial notice the application shows, and which it
// acknowledges unseen. Plain values: no Qt, no clock of its own (uptimes in
// nanoseconds on the service's clock are passed in).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "guard/protocol/control_records.h"

namespace tessarine {

// What was shown recently, for one service instance. Kept in memory only.
struct StorageGuardNoticePresentationState {
    static constexpr size_t kMaximumNotices = 8;
    // A kind of warning is not repeated this soon after its dismissal.
    static constexpr uint64_t kRepeatIntervalNanoseconds = 60'000'000'000;

    struct Selection {
        std::optional<StorageGuardDenialNotice> notice;
        // Acknowledged without being shown; the shown notice's id follows once presented.
        std::vector<Uuid> retiredIDs;
    };

    std::optional<Uuid> instance;
    // Uptime at which a warning of each kind was last dismissed.
    std::unordered_map<StorageGuardDenialNotice::PresentationKey, uint64_t> lastShown;

    // None, leaving the state as it was, for a batch of another instance than
    // `status`, of more than 8 notices, with a repeated id, or one that needs
    // acknowledgement and holds a notice without an expiry. A batch of a new
    // instance starts a clean history.
    std::optional<Selection> select(const StorageGuardNoticeBatch& batch, const StorageGuardStatus& status,
                                    uint64_t now);
};

// The shown notice's source, only while a fresh batch of the shown instance
// still holds that notice, live and unchanged, with the same source: what a
// follow-up file operation may act on without asking the user to choose.
std::optional<StorageGuardDeniedSource> confirmedDeniedSource(const StorageGuardDenialNotice& shown,
                                                              const std::optional<StorageGuardNoticeBatch>& fresh,
                                                              const Uuid& instance, uint64_t now);

}  // namespace tessarine
