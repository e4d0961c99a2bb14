/*
 * Converts between engine ticks and Unix-based dates in double arithmetic, and finds the local
 * zone's daylight-saving offset.
 */
#include "engine/interface/values/storage_file_time.h"

#include <cmath>
#include <ctime>

namespace tessarine {
namespace {
constexpr double kSecondsFrom1601To1970 = 11644473600.0;
constexpr double kTicksPerSecond = 10000000.0;
constexpr double kTwoToThe64 = 18446744073709551616.0;
}  // namespace

StorageDate StorageFileTime::date() const {
    if (ticks == 0) return storageDateFromUnixSeconds(0);
    return storageDateFromUnixSeconds(static_cast<double>(ticks) / kTicksPerSecond - kSecondsFrom1601To1970);
}

StorageFileTime StorageFileTime::fromDate(StorageDate date) {
    double t = unixSeconds(date) + kSecondsFrom1601To1970;
    // Written as a negation because a not-a-number fails every ordered comparison.
    if (!(t > 0)) return {0};
    double count = t * kTicksPerSecond;
    // Tested before the cast, since converting a double of 2^64 or more to uint64_t is undefined.
    if (count >= kTwoToThe64) return {UINT64_MAX};
    return {static_cast<uint64_t>(count)};
}

double daylightSavingOffset(StorageDate date) {
    double seconds = std::floor(unixSeconds(date));
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return 0;
    // Sets `timezone`, which localtime_r need not do.
    tzset();
    auto instant = static_cast<time_t>(seconds);
    tm local{};
    if (!localtime_r(&instant, &local) || local.tm_isdst <= 0) return 0;
    // glibc's `timezone` is the zone's standard offset, in seconds west of UTC.
    return static_cast<double>(local.tm_gmtoff + timezone);
}

}  // namespace tessarine
