/*
 * Runs CBC, word-swapped CBC or restarting CFB over a whole buffer, on top of the encryptBlocks
 * and decryptBlocks that a concrete cipher supplies. encryptChained and decryptChained check the
 * arguments, then pick the loop by chainMode_, so both sides must use the same mode. The chaining
 * value lives in local buffers that start from the caller's IV and are wiped at the end, so
 * nothing carries over between calls.
 */
#include "engine/crypto/container/block/block_transform.h"

#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/cipher_exception.h"

namespace {

// Sizes the stack buffers of the loops below; the chained entry points refuse larger blocks before
// any copy.
constexpr size_t kMaxBlock = 16;

void xorInto(uint8_t* dst, const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = a[i] ^ b[i];
}

// Reverses the bytes of every 32-bit word of a block.
void swapWords(uint8_t* block, size_t n) {
    // Bytes 1 2 3 4 become 4 3 2 1; a second pass restores them, which lets the CBC loops swap
    // before and after the cipher.
    for (size_t i = 0; i + 4 <= n; i += 4) {
        std::swap(block[i], block[i + 3]);
        std::swap(block[i + 1], block[i + 2]);
    }
}

}  // namespace

void cBlockTransform::setChainMode(int variant) noexcept {
    chainMode_ = variant == kWordSwappedCbc ? kWordSwappedCbc : variant == kRestartingCfb ? kRestartingCfb : kPlainCbc;
}

int cBlockTransform::encryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length) const noexcept {
    const size_t b = blockBytes();
    if (b == 0 || b > kMaxBlock || !iv || (length && (!in || !out))) return kCipherInvalidArgument;
    // CFB is handled before the multiple-of-block test because it accepts a short tail: 20 bytes
    // pass here but fail for CBC with 16-byte blocks.
    if (chainMode_ == kRestartingCfb) {
        cfbCrypt(iv, in, out, length, true);
        return kCipherSuccess;
    }
    if (length % b) return kCipherInvalidArgument;
    cbcEncrypt(iv, in, out, length, chainMode_ == kWordSwappedCbc);
    return kCipherSuccess;
}

int cBlockTransform::decryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length) const noexcept {
    const size_t b = blockBytes();
    if (b == 0 || b > kMaxBlock || !iv || (length && (!in || !out))) return kCipherInvalidArgument;
    if (chainMode_ == kRestartingCfb) {
        cfbCrypt(iv, in, out, length, false);
        return kCipherSuccess;
    }
    if (length % b) return kCipherInvalidArgument;
    cbcDecrypt(iv, in, out, length, chainMode_ == kWordSwappedCbc);
    return kCipherSuccess;
}

void cBlockTransform::cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length,
                                 bool swap) const noexcept {
    const size_t b = blockBytes();
    uint8_t v[kMaxBlock];
    std::memcpy(v, iv, b);
    for (size_t i = 0; i < length; i += b) {
        xorInto(v, v, in + i, b);
        if (swap) swapWords(v, b);
        encryptBlocks(v, v, 1);
        // Swapped back before it is stored, so v chains the same bytes that go to out.
        if (swap) swapWords(v, b);
        std::memcpy(out + i, v, b);
    }
    secure_wipe(v, sizeof v);
}

void cBlockTransform::cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length,
                                 bool swap) const noexcept {
    const size_t b = blockBytes();
    uint8_t v[kMaxBlock], c[kMaxBlock], p[kMaxBlock];
    std::memcpy(v, iv, b);
    for (size_t i = 0; i < length; i += b) {
        std::memcpy(c, in + i, b);  // saved before an in-place write replaces it
        std::memcpy(p, c, b);
        if (swap) swapWords(p, b);
        decryptBlocks(p, p, 1);
        if (swap) swapWords(p, b);
        xorInto(out + i, p, v, b);
        std::memcpy(v, c, b);
    }
    secure_wipe(p, sizeof p);
    secure_wipe(v, sizeof v);
    secure_wipe(c, sizeof c);
}

// Full-block feedback CFB started afresh at the IV on every call.
void cBlockTransform::cfbCrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length,
                               bool encrypt) const noexcept {
    const size_t b = blockBytes();
    uint8_t reg[kMaxBlock];
    std::memcpy(reg, iv, b);
    for (size_t i = 0; i < length; i += b) {
        // Both directions encrypt the register, as CFB only needs the keystream; decryptBlocks
        // would give a different one.
        encryptBlocks(reg, reg, 1);
        const size_t n = length - i < b ? length - i : b;
        for (size_t j = 0; j < n; ++j) {
            const uint8_t x = in[i + j];
            out[i + j] = uint8_t(reg[j] ^ x);
            // The register takes the ciphertext byte in either direction; x was read before the
            // write, so in and out may be the same buffer.
            reg[j] = encrypt ? out[i + j] : x;
        }
    }
    secure_wipe(reg, sizeof reg);
}
