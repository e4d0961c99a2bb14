#pragma once

#include <chrono>
#include <cstdint>

namespace tessarine {

// A point in time: seconds since 1970-01-01 00:00:00 UTC, as a double.
using StorageDate = std::chrono::sys_time<std::chrono::duration<double>>;

inline StorageDate storageDateFromUnixSeconds(double seconds) {
    return StorageDate(std::chrono::duration<double>(seconds));
}
inline double unixSeconds(StorageDate date) { return date.time_since_epoch().count(); }

// The engine's time: 100-nanosecond ticks since 1601-01-01 00:00:00 UTC; 0 means unset.
struct StorageFileTime {
    uint64_t ticks = 0;

    // Unset (0) reads as 1970-01-01 00:00:00 UTC.
    StorageDate date() const;
    // Instants at or before 1601 (and not-a-number) give 0; instants past the
    // largest count (about the year 60056, or infinite) give the largest count.
    static StorageFileTime fromDate(StorageDate date);

    friend bool operator==(StorageFileTime, StorageFileTime) = default;
};

// The current time zone's daylight-saving offset, in seconds, at an instant
// (0 outside daylight-saving time).
double daylightSavingOffset(StorageDate date);

}  // namespace tessarine
