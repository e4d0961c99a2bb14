#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tessarine {

// Lines logged because of a user's requests, at most kLinesPerWindow per uid
// in each kWindowSeconds, then one line saying the rest are suppressed: any
// local user can send requests without end.
class StorageGuardRequestLogLimit {
public:
    static constexpr size_t kLinesPerWindow = 10;
    static constexpr uint64_t kWindowSeconds = 60;

    // What to log for `line`, caused by `uid`'s request at `now` (seconds):
    // the line, the suppression notice, or nothing.
    std::optional<std::string> admit(uint32_t uid, uint64_t now, std::string line);

private:
    struct Window {
        uint64_t start = 0;
        size_t lines = 0;
    };
    std::map<uint32_t, Window> windows_;
};

}  // namespace tessarine
