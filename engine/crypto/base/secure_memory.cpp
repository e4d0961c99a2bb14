/*
 * Allocates heap blocks that carry their own total size in front, so freeing and resizing can find
 * out how much to wipe or copy. Only pointers returned by these allocators may be passed back,
 * because the prefix is read from just before the address.
 */
#include "engine/crypto/base/secure_memory.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t prefixSize = 8;

uint64_t& prefixOf(void* block) { return *reinterpret_cast<uint64_t*>(static_cast<char*>(block) - prefixSize); }
}  // namespace

void* secure_alloc(size_t n) {
    if (n > SIZE_MAX - prefixSize) return nullptr;
    auto* raw = static_cast<char*>(std::malloc(n + prefixSize));
    if (!raw) return nullptr;
    // The stored total includes the prefix: a 32-byte request records 40, and secure_size returns
    // 32.
    uint64_t total = n + prefixSize;
    std::memcpy(raw, &total, prefixSize);
    return raw + prefixSize;
}

void* secure_alloc_zeroed(size_t n) {
    void* block = secure_alloc(n);
    if (block) std::memset(block, 0, n);
    return block;
}

void secure_free(void* block) {
    if (!block) return;
    char* raw = static_cast<char*>(block) - prefixSize;
    secure_zero(raw, static_cast<size_t>(prefixOf(block)));
    std::free(raw);
}

size_t secure_size(const void* block) {
    return block ? static_cast<size_t>(prefixOf(const_cast<void*>(block)) - prefixSize) : 0;
}

void* secure_realloc(void* block, size_t n) {
    size_t old = secure_size(block);
    if (block && old == n) return block;
    if (!block && n == 0) return nullptr;
    void* fresh = secure_alloc(n);
    // On failure the old block stays valid and still belongs to the caller.
    if (!fresh) return nullptr;
    if (block) {
        // Bytes gained by growth are left uninitialized.
        std::memcpy(fresh, block, old < n ? old : n);
        secure_free(block);
    }
    return fresh;
}

void secure_copy(void* dst, const void* src, size_t n) {
    if (n) std::memmove(dst, src, n);
}

void secure_fill(void* dst, uint8_t byte, size_t n) {
    if (n) std::memset(dst, byte, n);
}
