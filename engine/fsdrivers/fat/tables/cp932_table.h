#pragma once

#include <cstdint>

// Code page 932 pairs {Unicode, code} sorted by Unicode, and {code, Unicode}
// sorted by code (single-byte katakana and double-byte codes only).
constexpr unsigned kCp932PairCount = 7389;
extern const uint16_t kCp932ByUnicode[kCp932PairCount][2];
extern const uint16_t kCp932ByCode[kCp932PairCount][2];
