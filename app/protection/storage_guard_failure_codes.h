#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tessarine {

// The class of a failed storage file operation, 0 to 11, which selects the
// failure alert's title and text (not a process exit status):
// 0 an open storage is affected, 1 a move between volumes, 2 access denied,
// 3 a read-only volume, 4 an item exists at the destination, 5 no safe
// operation, 6 an unsupported item, 7 an unacceptable selection, 8 the
// selection or protection changed, 9 no administrator approval, 10 the
// service did not authorize or confirm, 11 not confirmed.
uint8_t storageGuardExitCode(const std::exception_ptr& error);

// The word and code a trace or a diagnostic report records for an error.
struct StorageGuardFailureCode {
    std::string word;
    int code = 0;
    friend bool operator==(const StorageGuardFailureCode&, const StorageGuardFailureCode&) = default;
};
StorageGuardFailureCode storageGuardFailureCode(const std::exception_ptr& error);

}  // namespace tessarine
