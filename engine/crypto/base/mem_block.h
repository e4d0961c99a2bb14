#pragma once

#include <cstdint>

// A secure temporary block for the scope of one operation. The recorded
// source file and line serve diagnostics only. Callers test data() for none.
class cMemBlockX {
public:
    cMemBlockX(uint32_t n, const char* sourceFile, uint32_t line, bool zeroFill);
    virtual ~cMemBlockX();
    cMemBlockX(const cMemBlockX&) = delete;
    cMemBlockX& operator=(const cMemBlockX&) = delete;

    void release();
    uint8_t* data() const noexcept { return data_; }
    uint32_t length() const noexcept { return length_; }

private:
    [[maybe_unused]] const char* sourceFile_;
    [[maybe_unused]] uint32_t line_;
    uint8_t* data_;
    uint32_t length_;
};

#define MEM_BLOCK(name, size, zeroFill) cMemBlockX name((size), __FILE__, __LINE__, (zeroFill))
