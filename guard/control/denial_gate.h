#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "guard/protocol/control_records.h"

namespace tessarine {

// Decides, on the event handler's thread, whether a refusal is worth a
// notice: per user and kind, the first refusal opens a 10-second window;
// inside it a refusal on the same file is silent and one on another file is
// reported once more, then the window is silent until it ends.
class StorageGuardDenialGate {
public:
    static constexpr size_t kMaximumUsers = 128;
    static constexpr uint64_t kWindowNanoseconds = 10'000'000'000ull;

    // True: a notice is to be queued. A 129th user is refused for the life
    // of the service; known users are never evicted.
    bool admit(uint32_t uid, StorageGuardDenialNotice::Reason reason, uint64_t now, bool trashMove,
               const std::optional<StorageGuardDeniedSource>& source);

private:
    struct Entry {
        uint64_t time = 0;
        // Absent after a refusal without a file, or once a second file was seen.
        std::optional<std::array<uint8_t, 32>> source;
    };
    std::mutex lock_;
    std::unordered_map<uint32_t, std::unordered_map<StorageGuardDenialNotice::PresentationKey, Entry>> times_;
};

}  // namespace tessarine
