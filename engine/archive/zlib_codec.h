#pragma once

#include <cstdint>
#include <vector>

// zlib at the default level, with zlib's results mapped to archive codes:
// ok 0, buffer too small 1, out of memory 0x20006, data error 0x20004, any
// other 0x2000E.

// Room compress needs at most for n input bytes, as the archive reserves it.
inline uint64_t compressRoom(uint64_t n) { return n + n / 1000 + 12; }

int Compress(uint8_t* output, uint64_t* outputLength, const uint8_t* input, uint64_t inputLength);
// Inflates into at most *outputLength bytes; logs failures. A stream that
// needs more room than given fails.
int Uncompress(uint8_t* output, uint64_t* outputLength, const uint8_t* input, uint64_t inputLength);
// Inflates into a buffer that grows with the real output, up to capacity
// bytes; memory is only taken for output the stream really produces.
int UncompressGrowing(std::vector<uint8_t>& output, uint64_t capacity, const uint8_t* input, uint64_t inputLength);
