#pragma once

#include <cstdint>

// Interface ticks (100 ns since 1601, UTC) and FAT time stamps (local time,
// date in the high 16 bits, 2-second steps). Both directions use the same
// local-time rules, daylight saving included, so a round trip keeps the time;
// times outside 1980 to 2107 are clamped to that range.
uint32_t fatTimeFromTicks(uint64_t ticks);
uint64_t ticksFromFatTime(uint16_t date, uint16_t time);
