#pragma once

namespace tessarine::apfs {

// A scan ends at its first failure; the failure carries the POSIX code the
// entry point answers.
struct ScanFailure {
    int code;
};

[[noreturn]] inline void failScan(int code) { throw ScanFailure{code}; }

}  // namespace tessarine::apfs
