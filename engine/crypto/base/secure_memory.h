#pragma once

#include <cstddef>
#include <cstdint>

#include "base/memory/secure_wipe.h"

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
