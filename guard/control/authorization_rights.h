#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tessarine {

inline constexpr const char* kModifyProtectionRight = "com.ombrix.tessarinemount.guard.modify-protection";
inline constexpr const char* kPerformFileOperationRight = "com.ombrix.tessarinemount.guard.perform-file-operation";

// The administrator's approval for one right. On this system an administrator
// is root (reached through sudo or pkexec): a form counts only when a root
// peer sends one it made for that right, for its own process, less than the
// rule's 60 seconds ago.
//
// The 32-byte form: version (1), right (1 modify protection, 2 perform file
// operation), two zero bytes, then little-endian pid (4), process start ticks
// (8), creation time in CLOCK_MONOTONIC nanoseconds (8) and a random nonce (8).
struct StorageGuardAuthorizationForm {
    static constexpr size_t kLength = 32;
    static constexpr uint64_t kLifetimeNanoseconds = 60'000'000'000ull;

    static std::array<uint8_t, kLength> make(const std::string& right, int32_t pid, uint64_t startTicks, uint64_t now,
                                             uint64_t nonce);
};

// The process on the other end of a connection, as the kernel reports it.
struct StorageGuardAuthorizationPeer {
    uint32_t uid = UINT32_MAX;
    int32_t pid = 0;
    uint64_t startTicks = 0;
};

// Defines a right in "<state directory>/rights.json" with the fixed rule, or
// checks an existing definition: a differing rule fails and is never
// overwritten. Throws StorageGuardControlError.
void defineAuthorizationRight(const std::string& stateDirectory, const std::string& right);

// Never throws; false for anything but a fresh form of a root peer for `right`.
bool checkAuthorization(std::span<const uint8_t> form, const std::string& right,
                        const StorageGuardAuthorizationPeer& peer, uint64_t now);

}  // namespace tessarine
