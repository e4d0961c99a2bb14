#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessarine {

// How long the service's administrator may take to answer, a person typing
// their password included: a request that carries a form waits that much
// longer for its reply.
inline constexpr std::chrono::seconds kAdministratorAnswerTime{120};

inline constexpr const char* kModifyProtectionRight = "com.ombrix.tessarinemount.guard.modify-protection";
inline constexpr const char* kPerformFileOperationRight = "com.ombrix.tessarinemount.guard.perform-file-operation";

// The administrator's approval for one right, as the application asks it and
// the protection service reads it: the form names the asking process, and the
// service has polkit ask an administrator (the rights are polkit actions of
// the same names, auth_admin for everybody).
//
// The 32-byte form: version (1), right (0 none, 1 modify protection, 2
// perform file operation), two zero bytes, then little-endian pid (4), process
// start ticks (8), creation time in CLOCK_MONOTONIC nanoseconds (8) and a
// random nonce (8).
struct StorageGuardAuthorizationForm {
    static constexpr size_t kLength = 32;
    static constexpr uint64_t kLifetimeNanoseconds = 60'000'000'000ull;

    // What a well-formed form says; `right` is empty for a form holding none.
    struct Contents {
        std::string right;
        int32_t pid = 0;
        uint64_t startTicks = 0;
        uint64_t created = 0;
        uint64_t nonce = 0;
    };

    // An empty `right` (or one that is not a right) makes a form holding none.
    static std::array<uint8_t, kLength> make(const std::string& right, int32_t pid, uint64_t startTicks, uint64_t now,
                                             uint64_t nonce);
    // None unless the bytes have the form's length, version and zero bytes.
    static std::optional<Contents> read(std::span<const uint8_t> form);
};

}  // namespace tessarine
