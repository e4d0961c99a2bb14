#pragma once

#include <cstddef>
#include <cstdint>

// Strict UTF-8 <-> UTF-16 (host byte order) conversion. With an output buffer:
// the count written, or 0 on any error (invalid input, truncated sequence, no
// room). Without one: the count needed, or 0 on invalid input. No terminator is
// added; callers include it in n.
size_t utf8_to_utf16(const uint8_t* input, size_t n, uint16_t* output, size_t capacity);
size_t utf16_to_utf8(const uint16_t* input, size_t n, uint8_t* output, size_t capacity);
