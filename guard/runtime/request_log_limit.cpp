/*
 * Counts each uid's lines in a window that opens with its first line, and holds its state without
 * a lock, so calls to admit must not overlap.
 */
#include "guard/runtime/request_log_limit.h"

namespace tessarine {

std::optional<std::string> StorageGuardRequestLogLimit::admit(uint32_t uid, uint64_t now, std::string line) {
    const auto expired = [&](const Window& window) {
        return now < window.start || now - window.start >= kWindowSeconds;
    };
    // Only users heard from within the last window keep an entry.
    if (windows_.size() > 1024) std::erase_if(windows_, [&](const auto& item) { return expired(item.second); });
    Window& window = windows_[uid];
    if (window.lines == 0 || expired(window)) window = {now, 0};
    ++window.lines;
    if (window.lines <= kLinesPerWindow) return line;
    if (window.lines == kLinesPerWindow + 1)
        return "Further lines caused by requests of uid " + std::to_string(uid) + " are suppressed for up to " +
               std::to_string(kWindowSeconds) + " s";
    return std::nullopt;
}

}  // namespace tessarine
