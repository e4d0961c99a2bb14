#pragma once

#include <cstdint>

// The engine's random source: length bytes from the platform's secure random
// generator. Every salt, IV, random key, padding and filler byte comes from
// here. A generator that keeps failing ends the process rather than hand out
// predictable bytes.
void random_fill(void* output, int64_t length);
