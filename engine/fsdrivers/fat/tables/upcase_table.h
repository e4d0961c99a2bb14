#pragma once

#include <cstdint>

// {character, upper case} for every BMP character whose up-case differs, sorted.
constexpr unsigned kUpcasePairCount = 874;
extern const uint16_t kUpcasePairs[kUpcasePairCount][2];
