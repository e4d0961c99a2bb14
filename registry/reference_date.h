#pragma once

#include <compare>

namespace tessarine {

// A point in time as the hand-over records carry it: seconds, with fraction,
// since 2001-01-01 00:00:00 UTC.
struct ReferenceDate {
    // 2001-01-01 00:00:00 UTC in Unix time.
    static constexpr double kUnixOffset = 978307200.0;

    double seconds = 0;

    static ReferenceDate now() noexcept;
    static constexpr ReferenceDate fromUnix(double unixSeconds) noexcept { return {unixSeconds - kUnixOffset}; }
    constexpr double unixSeconds() const noexcept { return seconds + kUnixOffset; }
    constexpr ReferenceDate adding(double interval) const noexcept { return {seconds + interval}; }

    friend constexpr auto operator<=>(const ReferenceDate&, const ReferenceDate&) = default;
};

}  // namespace tessarine
