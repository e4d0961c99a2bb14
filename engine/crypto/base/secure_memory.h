#pragma once

#include <cstddef>
#include <cstdint>

// Size-prefixed heap blocks that are wiped before they are freed. The 8 bytes
// in front of the returned address hold the total size (n + 8), so a release
// can wipe without being told the size.
void* secure_alloc(size_t n);
void* secure_alloc_zeroed(size_t n);
void secure_free(void* block);
void* secure_realloc(void* block, size_t n);
// Usable bytes of a block (0 for none).
size_t secure_size(const void* block);

void secure_copy(void* dst, const void* src, size_t n);
void secure_fill(void* dst, uint8_t byte, size_t n);
// Wipes a secret in a way the optimiser cannot drop: the one call for every
// secret this system lets go of. Defined alone in secure_wipe.cpp, so that
// test executables can link one that also reports what it wiped
// (tests/support/wipe_observer.h).
void secure_wipe(void* p, size_t n);
// The wipe itself, behind secure_wipe; call secure_wipe instead.
void secure_zero(void* p, size_t n);
