#pragma once

#include <cstdint>

// S1-S4 drive the rounds, S5-S8 the key schedule.
extern const uint32_t kCastSboxes[8][256];
