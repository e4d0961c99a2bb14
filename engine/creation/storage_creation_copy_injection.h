#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace tessarine {

class StorageCreationControl;

// How the copy diagnostic interrupts the exFAT copy right after its first chunk.
enum class ExFATCopyDiagnosticMode { error, cancel };

// The copy diagnostic's hook into the exFAT copy, and its record of what the
// interruption and the clean-up did.
class StorageCreationCopyInjection {
public:
    struct Snapshot {
        bool injected = false;
        uint64_t bytes = 0;
        uint64_t total = 0;
        std::optional<std::string> origin;
        std::optional<int32_t> originCode;
        bool cleanupAttempted = false;
        bool cleanupSucceeded = false;
        std::optional<int32_t> cleanupCode;
    };

    explicit StorageCreationCopyInjection(ExFATCopyDiagnosticMode mode) : mode_(mode) {}

    // After each copied chunk: the first chunk of a copy longer than one is
    // interrupted, with EIO (error) or by cancelling the control (cancel).
    void checkpoint(uint64_t bytes, uint64_t total, StorageCreationControl* control);

    // The caller holds lock() around these and snapshot().
    std::mutex& lock() noexcept { return lock_; }
    // Where the failure came from ("cancelled", "posix", "other"); the first one stays.
    void recordOrigin(const std::exception_ptr& error);
    // The result of discarding the staging (none: no error).
    void recordCleanup(const std::exception_ptr& error);
    const Snapshot& snapshot() const noexcept { return value_; }

private:
    ExFATCopyDiagnosticMode mode_;
    std::mutex lock_;
    Snapshot value_;
};

}  // namespace tessarine
