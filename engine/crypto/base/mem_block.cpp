/*
 * Ties one secure block to a scope, wiping and freeing it at the end.
 */
#include "engine/crypto/base/mem_block.h"

#include <cstring>

#include "engine/crypto/base/secure_memory.h"

cMemBlockX::cMemBlockX(uint32_t n, const char* sourceFile, uint32_t line, bool zeroFill)
    : sourceFile_(sourceFile), line_(line), data_(static_cast<uint8_t*>(secure_alloc(n))), length_(data_ ? n : 0) {
    if (data_ && zeroFill) std::memset(data_, 0, n);
}

cMemBlockX::~cMemBlockX() { release(); }

// A second call, such as the destructor's, finds null.
void cMemBlockX::release() {
    secure_free(data_);
    data_ = nullptr;
}
