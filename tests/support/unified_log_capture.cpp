/*
 * Defines a unifiedLog that appends to the newest live capture, with one mutex guarding both the
 * active pointer and the stored lines. Captures nest as a stack: each keeps the one it replaced
 * and puts it back when it ends, so they must end in reverse order of creation.
 */
#include "tests/support/unified_log_capture.h"

#include <mutex>

namespace tessarine {
namespace {
std::mutex captureMutex;
UnifiedLogCapture* activeCapture = nullptr;
}  // namespace

// Lines written while no capture is active are not kept: a test reads the
// log through a capture.
void unifiedLog(std::string_view subsystem, std::string_view category, LogLevel level, std::string_view message) {
    std::lock_guard lock(captureMutex);
    if (activeCapture)
        activeCapture->lines_.push_back({std::string(subsystem), std::string(category), level, std::string(message)});
}

UnifiedLogCapture::UnifiedLogCapture() {
    std::lock_guard lock(captureMutex);
    previous_ = activeCapture;
    activeCapture = this;
}

UnifiedLogCapture::~UnifiedLogCapture() {
    std::lock_guard lock(captureMutex);
    activeCapture = previous_;
}

std::vector<UnifiedLogLine> UnifiedLogCapture::lines() const {
    std::lock_guard lock(captureMutex);
    return lines_;
}

// Reads lines_ directly, since lines() would lock the same non-recursive mutex again. An empty
// category matches every line.
std::vector<std::string> UnifiedLogCapture::messages(std::string_view category) const {
    std::lock_guard lock(captureMutex);
    std::vector<std::string> out;
    for (const auto& line : lines_)
        if (category.empty() || line.category == category) out.push_back(line.message);
    return out;
}

}  // namespace tessarine
