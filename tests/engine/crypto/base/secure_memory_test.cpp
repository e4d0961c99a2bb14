/*
 * Checks the zeroing allocator and the byte buffer, memory block, password and text field helpers
 * around it. To see whether memory is cleared on release, watchRelease names one block and the
 * wrapped free counts its non-zero bytes just before it is really freed. Other tests compare
 * lengths, capacities and contents, including the bytes behind the current length.
 */
#include "engine/crypto/base/secure_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/crypto/base/mem_block.h"
#include "engine/crypto/base/password.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/base/text_fields.h"

// The test executable is linked with --wrap=free: every free passes here, so a
// test can look at a block's bytes at the moment it is released.
extern "C" void __real_free(void*);
namespace {
const void* watchedBlock = nullptr;
size_t watchedSize = 0;
// Stays -1 until the watched block is freed, so expecting 0 proves both that the free happened and
// that the block was zeroed.
int watchedNonZero = -1;
}  // namespace
extern "C" void __wrap_free(void* p) {
    if (p && p == watchedBlock) {
        watchedNonZero = 0;
        for (size_t i = 0; i < watchedSize; ++i) watchedNonZero += static_cast<const unsigned char*>(p)[i] != 0;
        // Watches for one release only; a later block at the same address is not inspected.
        watchedBlock = nullptr;
    }
    __real_free(p);
}

namespace {

void watchRelease(const void* userBlock, size_t n) {
    // The allocator hands out an address 8 bytes into the real block, and free gets the real
    // start. For 64 user bytes the watch therefore covers 72.
    watchedBlock = static_cast<const char*>(userBlock) - 8;
    watchedSize = n + 8;
    watchedNonZero = -1;
}

TEST(SecureMemory, ReleasedBlockIsZeroedBeforeFree) {
    void* block = secure_alloc(64);
    std::memset(block, 0xA5, 64);
    watchRelease(block, 64);
    secure_free(block);
    EXPECT_EQ(watchedNonZero, 0) << "bytes left non-zero, prefix included";

    cSecureBytes bytes;
    bytes.assign("secret key bytes", 16);
    // This relies on the buffer's storage having the same 8-byte prefix as a direct secure_alloc.
    // Without it the address would not match and the count would stay at -1.
    watchRelease(bytes.data(), 16);
    bytes.clear();
    EXPECT_EQ(watchedNonZero, 0);
}

TEST(SecureMemory, PrefixAndRealloc) {
    void* block = secure_alloc(16);
    uint64_t prefix;
    std::memcpy(&prefix, static_cast<char*>(block) - 8, 8);
    // The stored size includes the prefix itself: 16 + 8 = 24.
    EXPECT_EQ(prefix, 24u);
    EXPECT_EQ(secure_realloc(nullptr, 0), nullptr);
    EXPECT_EQ(secure_realloc(block, 16), block);
    std::memcpy(block, "0123456789abcdef", 16);
    // Asking for the same size above kept the block, but after this call only the returned pointer
    // may be used.
    void* smaller = secure_realloc(block, 8);
    ASSERT_NE(smaller, nullptr);
    EXPECT_EQ(secure_size(smaller), 8u);
    EXPECT_EQ(std::memcmp(smaller, "01234567", 8), 0);
    secure_free(smaller);
    secure_free(nullptr);
    // A request for zero bytes still yields a block, which has to be freed like any other.
    void* empty = secure_alloc_zeroed(0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(secure_size(empty), 0u);
    secure_free(empty);
}

TEST(SecureBytes, GrowthAssignAndWipe) {
    cSecureBytes s;
    EXPECT_EQ(s.append("0123456789", 10), 10);
    EXPECT_EQ(s.capacity(), 10);
    EXPECT_EQ(s.append("abcd", 4, true), 4);  // reset keeps the block
    EXPECT_EQ(s.length(), 4);
    EXPECT_EQ(s.capacity(), 10);
    // Compares the full capacity, past the length of 4, to show that the old digits 4 to 9 are
    // gone and not merely hidden.
    EXPECT_EQ(std::memcmp(s.data(), "abcd\0\0\0\0\0\0", 10), 0);

    cSecureBytes t;
    t.append("0123456789", 10);
    // Shrinking zeroes the cut-off bytes and keeps the capacity.
    t.resize(3);
    EXPECT_EQ(t.length(), 3);
    EXPECT_EQ(std::memcmp(t.data(), "012\0\0\0\0\0\0\0", 10), 0);
    // With a null source the two bytes are only reserved, and the result points at them, right
    // behind the three in use.
    uint8_t* at = t.appendSpace(nullptr, 2);
    EXPECT_EQ(at, t.data() + 3);
    EXPECT_EQ(t.capacity(), 10);

    cSecureBytes full;
    full.append("12345", 5);
    EXPECT_EQ(full.pushByte('6'), 1);
    EXPECT_EQ(full.capacity(), 6);  // exact growth, no doubling
    EXPECT_EQ(std::memcmp(full.data(), "123456", 6), 0);

    // Unlike append with reset, assign leaves a capacity that fits exactly, here going from 6 down
    // to 3.
    full.assign("xyz", 3);
    EXPECT_EQ(full.length(), 3);
    EXPECT_EQ(full.capacity(), 3);
    // The three ways of clearing differ: wipe zeroes the bytes and keeps the length, wipeAndEmpty
    // also sets the length to 0 but keeps the block, and clear gives the block up.
    full.wipe();
    EXPECT_EQ(full.length(), 3);
    EXPECT_EQ(std::memcmp(full.data(), "\0\0\0", 3), 0);
    full.wipeAndEmpty();
    EXPECT_EQ(full.length(), 0);
    EXPECT_EQ(full.capacity(), 3);
    full.clear();
    EXPECT_EQ(full.data(), nullptr);
    EXPECT_EQ(full.capacity(), 0);
    EXPECT_EQ(full.resize(0), nullptr);
    // Growing an empty buffer through resize provides capacity only; the length stays 0 until
    // something is appended.
    EXPECT_NE(full.resize(4), nullptr);
    EXPECT_EQ(full.capacity(), 4);
    EXPECT_EQ(full.length(), 0);
}

TEST(MemBlock, AllocatesZeroedOnRequest) {
    MEM_BLOCK(block, 32, true);
    ASSERT_NE(block.data(), nullptr);
    EXPECT_EQ(block.length(), 32u);
    for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(block.data()[i], 0);
    block.release();
    EXPECT_EQ(block.data(), nullptr);
}

TEST(Password, BmpForms) {
    cPassword abc("abc");
    // The BMP form has two big-endian bytes for each character and a two-byte terminator that
    // counts: 3 * 2 + 2 = 8. An empty password is the terminator alone, so 2.
    EXPECT_EQ(abc.bmpPassword(), 8);
    const uint8_t expected[] = {0x00, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(abc.bmp(), expected, 8), 0);

    cPassword empty;
    EXPECT_EQ(empty.bmpPassword(), 2);

    cPassword wide;
    // Only two elements are set, so the zero that ends the text comes from the fresh object.
    wide.wideText()[0] = 0xE9;
    wide.wideText()[1] = 0x1F600;  // keeps its low 16 bits
    EXPECT_EQ(wide.bmpPassword(), 6);
    const uint8_t wideExpected[] = {0x00, 0xE9, 0xF6, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(wide.bmp(), wideExpected, 6), 0);

    cPassword bytes("\xC3\xA9");  // byte widening, not UTF-8 decoding
    EXPECT_EQ(bytes.bmpPassword(), 6);
    const uint8_t bytesExpected[] = {0x00, 0xC3, 0x00, 0xA9, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(bytes.bmp(), bytesExpected, 6), 0);
}

TEST(Password, RecordTextIsCutAt512AndSetTextReplaces) {
    std::string longText(600, 'q');
    cPassword p(longText.c_str());
    EXPECT_EQ(std::strlen(p.text()), 512u);
    EXPECT_EQ(p.textCapacity(), 513);
    // The result counts the terminator, 5 + 1 = 6, and the capacity shrinks to match. The BMP
    // length below is 6 * 2 = 12.
    EXPECT_EQ(p.setText("hello world", 5), 6);
    EXPECT_STREQ(p.text(), "hello");
    EXPECT_EQ(p.textCapacity(), 6);
    EXPECT_EQ(p.bmpPassword(), 12);
}

TEST(TextFields, AppendChecked) {
    char dst[8] = "abc";
    // 3 + 5 characters and the terminator need 9 bytes, so nothing is appended. One character less
    // fills the 8 bytes exactly.
    EXPECT_EQ(str_append_checked(dst, 8, "defgh"), 34);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(str_append_checked(dst, 8, "defg"), 0);
    EXPECT_STREQ(dst, "abcdefg");
    EXPECT_EQ(str_append_checked(nullptr, 8, "x"), 22);
    EXPECT_EQ(str_append_checked(dst, 8, nullptr), 22);
}

TEST(TextFields, FixedFieldCopy) {
    char field[6];
    std::memset(field, 'z', sizeof field);
    // The rest of the field is zeroed, so none of the earlier z bytes stay.
    fixed_field_copy(field, 6, "abc", 3);
    EXPECT_EQ(std::memcmp(field, "abc\0\0\0", 6), 0);
    // An explicit length beyond the field copies nothing, while -1 below measures the text and
    // cuts it at six characters, leaving no room for a terminator.
    fixed_field_copy(field, 6, "toolong", 7);
    EXPECT_EQ(std::memcmp(field, "abc\0\0\0", 6), 0);
    fixed_field_copy(field, 6, "exactlylonger", -1);
    EXPECT_EQ(std::memcmp(field, "exactl", 6), 0);
}

}  // namespace
