#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tessarine {

// What stands for an audit token: 32 bytes a client puts into requests that
// must name its own process, checked against /proc by the service.
// Layout, little-endian: pid (i32), effective uid, real uid, login uid, audit
// session id (u32 each), start time in clock ticks since boot (u64), 4
// reserved bytes (zero).
struct ProcessToken {
    static constexpr size_t kSize = 32;
    // The audit session id of a process outside any login session.
    static constexpr uint32_t kNoSession = 4294967295u;
    // Where each field starts in the bytes.
    static constexpr size_t kPidOffset = 0;
    static constexpr size_t kEuidOffset = 4;
    static constexpr size_t kRuidOffset = 8;
    static constexpr size_t kLoginuidOffset = 12;
    static constexpr size_t kSessionOffset = 16;
    static constexpr size_t kStartTicksOffset = 20;
    static constexpr size_t kReservedOffset = 28;

    int32_t pid = 0;
    uint32_t euid = 0;
    uint32_t ruid = 0;
    uint32_t loginuid = kNoSession;
    uint32_t sessionid = kNoSession;
    uint64_t startTicks = 0;

    std::array<uint8_t, kSize> bytes() const;
    // Exactly 32 bytes with the reserved ones zero; none otherwise.
    static std::optional<ProcessToken> fromBytes(std::span<const uint8_t> bytes);
    // Read from /proc; none when the process is gone or a field cannot be read.
    static std::optional<ProcessToken> ofProcess(int32_t pid);
    static std::optional<ProcessToken> current();

    friend bool operator==(const ProcessToken&, const ProcessToken&) = default;
};

}  // namespace tessarine
