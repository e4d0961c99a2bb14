#include "engine/fsdrivers/exfat/fat_time.h"

#include <ctime>

#include "engine/contracts/fs_types.h"

namespace {
constexpr uint32_t kFirstFatTime = (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
constexpr uint32_t kLastFatTime = (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
}  // namespace

uint32_t fatTimeFromTicks(uint64_t ticks) {
    if (ticks < kFileTimeUnixEpoch) return kFirstFatTime;
    std::time_t seconds = static_cast<std::time_t>((ticks - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return kLastFatTime;
    int year = local.tm_year + 1900;
    if (year < 1980) return kFirstFatTime;
    if (year > 2107) return kLastFatTime;
    return static_cast<uint32_t>(year - 1980) << 25 | static_cast<uint32_t>(local.tm_mon + 1) << 21 |
           static_cast<uint32_t>(local.tm_mday) << 16 | static_cast<uint32_t>(local.tm_hour) << 11 |
           static_cast<uint32_t>(local.tm_min) << 5 | static_cast<uint32_t>(local.tm_sec / 2);
}

uint64_t ticksFromFatTime(uint16_t date, uint16_t time) {
    std::tm local{};
    local.tm_year = (date >> 9) + 80;
    local.tm_mon = ((date >> 5) & 0x0F) - 1;
    local.tm_mday = date & 0x1F;
    local.tm_hour = time >> 11;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_sec = (time & 0x1F) * 2;
    local.tm_isdst = -1;  // the rules of that date, as localtime applied them
    std::time_t seconds = std::mktime(&local);
    if (seconds < 0) return kFileTimeUnixEpoch;
    return static_cast<uint64_t>(seconds) * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;
}
