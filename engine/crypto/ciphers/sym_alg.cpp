/*
 * Builds chaining modes on top of the block calls that each cipher class supplies. setChainMode
 * selects the pair of functions behind encryptChained and decryptChained, which take the IV with
 * each call and keep their chaining state local. The cfbInit, cfbEncrypt, cfbDecrypt and cfbResync
 * group instead carries a stream across calls in chainRegister_, chainPrevious_ and streamPos_, so
 * one object can serve only one such stream at a time. cAlgDummy is a pass-through cipher with
 * block size 0, which the CFB modes treat as a plain copy.
 */
#include "engine/crypto/ciphers/sym_alg.h"

#include <cstring>
#include <new>
#include <utility>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/base/wiped.h"

namespace {

// Reverses the bytes of every 32-bit word of each block of blockBytes.
void swapWords(uint8_t* blocks, int32_t bytes, int32_t blockBytes) {
    // bytes has to be a multiple of blockBytes. 01 02 03 04 becomes 04 03 02 01, and a second call
    // restores it.
    for (int32_t b = 0; b < bytes; b += blockBytes)
        for (int32_t i = b; i + 4 <= b + blockBytes; i += 4) {
            std::swap(blocks[i], blocks[i + 3]);
            std::swap(blocks[i + 1], blocks[i + 2]);
        }
}

}  // namespace

cSymAlg::~cSymAlg() {
    secure_free(chainRegister_);
    secure_free(chainPrevious_);
}

void cSymAlg::setChainMode(int variant) {
    switch (variant) {
        case kChainWordSwappedCbc:
            encryptChainFn_ = &cSymAlg::swappedCbcEncrypt;
            decryptChainFn_ = &cSymAlg::swappedCbcDecrypt;
            break;
        case kChainRestartingCfb:
            encryptChainFn_ = &cSymAlg::restartingCfbEncrypt;
            decryptChainFn_ = &cSymAlg::restartingCfbDecrypt;
            break;
        // Any unrecognized variant falls back to plain CBC.
        default:
            encryptChainFn_ = &cSymAlg::cbcEncrypt;
            decryptChainFn_ = &cSymAlg::cbcDecrypt;
            break;
    }
}

int cSymAlg::encryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    return (this->*encryptChainFn_)(iv, in, out, length);
}

int cSymAlg::decryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    return (this->*decryptChainFn_)(iv, in, out, length);
}

int cSymAlg::tweakedBlocks(const uint8_t* tweaks, const uint8_t* in, uint8_t* out, int32_t length, bool encrypt) {
    if (length <= 0) return kSymAlgOk;
    // Whole blocks of 8 or 16 bytes fill a chunk exactly; through a buffer,
    // so the input stays unchanged until its chunk is done.
    constexpr int32_t kChunk = 512;
    uint8_t work[kChunk];
    int code = kSymAlgOk;
    for (int32_t done = 0; done < length && code == kSymAlgOk; done += kChunk) {
        const int32_t n = length - done < kChunk ? length - done : kChunk;
        // The tweaks run in step with the data, so the caller supplies length bytes of them, not
        // one block.
        for (int32_t i = 0; i < n; ++i) work[i] = in[done + i] ^ tweaks[done + i];
        code = encrypt ? encryptBlock(work, work, n) : decryptBlock(work, work, n);
        // A failed chunk writes nothing to out, but the chunks before it stay written.
        if (code == kSymAlgOk)
            for (int32_t i = 0; i < n; ++i) out[done + i] = work[i] ^ tweaks[done + i];
    }
    secure_wipe(work, sizeof work);
    return code;
}

int cSymAlg::chainBlockSize(int32_t length, int32_t* blockBytes) {
    int32_t keyBytes = 0;
    if (!getSizes(blockBytes, &keyBytes)) return kSymAlgSizeQueryFailed;
    // A block size of 0 is refused here, so CBC fails with a cipher that has no blocks, while the
    // CFB modes copy the data. A length of 0 passes.
    if (*blockBytes <= 0 || length < 0 || length % *blockBytes != 0) return kSymAlgBadLength;
    return kSymAlgOk;
}

int cSymAlg::cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    int32_t b = 0;
    if (int rc = chainBlockSize(length, &b)) return rc;
    SecureBlock work(size_t(2 * b));
    if (!work.data()) return kSymAlgNoMemory;
    uint8_t* v = work.data();
    std::memcpy(v, iv, size_t(b));
    for (int32_t i = 0; i < length; i += b) {
        // v holds the IV or the previous ciphertext block, so each block depends on the one before
        // and encryption can't be split into chunks like decryption. Input is read before output
        // is written, so both may be one buffer.
        for (int32_t j = 0; j < b; ++j) v[j] ^= in[i + j];
        if (int rc = encryptBlock(v, v, b)) return rc;
        std::memcpy(out + i, v, size_t(b));
    }
    return kSymAlgOk;
}

int cSymAlg::cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    return chunkedCbcDecrypt(iv, in, out, length, false);
}

int cSymAlg::chunkedCbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length, bool swapped) {
    int32_t b = 0;
    if (int rc = chainBlockSize(length, &b)) return rc;
    // Blocks decrypt independently: a chunk at a time through one call, so a
    // cipher can run several blocks side by side. The chunk's ciphertext is
    // kept aside, as decryption in place overwrites what the next block needs.
    constexpr int32_t kChunk = 512;
    // Rounds down to whole blocks: 512 for 16-byte blocks, 504 for 24-byte ones.
    const int32_t chunk = kChunk / b * b;
    uint8_t cipher[kChunk];
    uint8_t previous[kChunk];
    std::memcpy(previous, iv, size_t(b));
    int code = kSymAlgOk;
    for (int32_t done = 0; done < length && code == kSymAlgOk; done += chunk) {
        const int32_t n = length - done < chunk ? length - done : chunk;
        std::memcpy(cipher, in + done, size_t(n));
        if (swapped) {
            // The words are swapped just around the cipher call. The chaining XOR below works on
            // the stored byte order, matching swappedCbcEncrypt.
            std::memcpy(out + done, cipher, size_t(n));
            swapWords(out + done, n, b);
            code = decryptBlock(out + done, out + done, n);
            swapWords(out + done, n, b);
        } else {
            code = decryptBlock(cipher, out + done, n);
        }
        if (code != kSymAlgOk) break;
        // The first block of a chunk is chained to the last ciphertext block of the chunk before,
        // or to the IV; the others find their predecessor in cipher.
        for (int32_t j = 0; j < b; ++j) out[done + j] ^= previous[j];
        for (int32_t j = b; j < n; ++j) out[done + j] ^= cipher[j - b];
        // Taken from cipher rather than in, which has been overwritten by now when decrypting in
        // place.
        std::memcpy(previous, cipher + n - b, size_t(b));
    }
    secure_wipe(cipher, sizeof cipher);
    secure_wipe(previous, sizeof previous);
    return code;
}

int cSymAlg::swappedCbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    int32_t b = 0;
    if (int rc = chainBlockSize(length, &b)) return rc;
    SecureBlock work(size_t(2 * b));
    if (!work.data()) return kSymAlgNoMemory;
    uint8_t* v = work.data();
    std::memcpy(v, iv, size_t(b));
    for (int32_t i = 0; i < length; i += b) {
        for (int32_t j = 0; j < b; ++j) v[j] ^= in[i + j];
        // v is swapped for the cipher and swapped back afterwards, so both the output and the next
        // XOR see the normal byte order.
        swapWords(v, b, b);
        if (int rc = encryptBlock(v, v, b)) return rc;
        swapWords(v, b, b);
        std::memcpy(out + i, v, size_t(b));
    }
    return kSymAlgOk;
}

int cSymAlg::swappedCbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    return chunkedCbcDecrypt(iv, in, out, length, true);
}

int cSymAlg::restartingCfbEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    return restartingCfb(iv, in, out, length, false);
}

int cSymAlg::restartingCfbDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    return restartingCfb(iv, in, out, length, true);
}

// Every call starts afresh from the IV, so its register lives on the stack
// and not in the object: the sectors of one volume are deciphered on several
// threads with one cipher.
int cSymAlg::restartingCfb(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length, bool decrypt) {
    int32_t b = 0, keyBytes = 0;
    if (!getSizes(&b, &keyBytes)) return kSymAlgSizeQueryFailed;
    if (length <= 0) return kSymAlgOk;
    if (b <= 0) {
        std::memmove(out, in, size_t(length));
        return kSymAlgOk;
    }
    uint8_t reg[32] = {};
    // The stack register holds at most 32 bytes; larger blocks are rejected rather than overrun
    // it.
    if (b > int32_t(sizeof reg)) return kSymAlgBadLength;
    // Without an IV the register stays zero.
    if (iv) std::memcpy(reg, iv, size_t(b));
    int code = kSymAlgOk;
    for (int32_t i = 0; i < length && code == kSymAlgOk; ++i) {
        const int32_t position = i % b;
        // At each block boundary the register holds the last b ciphertext bytes, or the IV at the
        // start, and is encrypted in place to become the next keystream block.
        if (position == 0 && (code = encryptBlock(reg, reg, b)) != kSymAlgOk) break;
        // Kept in a variable because out[i] may be the same byte as in[i], and decryption still
        // needs the ciphertext for the register.
        const uint8_t inByte = in[i];
        const uint8_t outByte = reg[position] ^ inByte;
        out[i] = outByte;
        // The ciphertext byte is fed back in both directions: the input when decrypting, the
        // output when encrypting.
        reg[position] = decrypt ? inByte : outByte;
    }
    secure_wipe(reg, sizeof reg);
    return code;
}

int cSymAlg::cfbInit(const uint8_t* iv) {
    int32_t b = 0, keyBytes = 0;
    if (!getSizes(&b, &keyBytes)) return kSymAlgSizeQueryFailed;
    streamPos_ = 0;
    if (b <= 0) return kSymAlgOk;
    // Buffers from an earlier stream are reused. New ones are installed only when both allocations
    // succeed, so a failure leaves the members as they were.
    if (!chainRegister_ || !chainPrevious_) {
        auto* reg = static_cast<uint8_t*>(secure_alloc_zeroed(size_t(b)));
        auto* prev = static_cast<uint8_t*>(secure_alloc_zeroed(size_t(b)));
        if (!reg || !prev) {
            secure_free(reg);
            secure_free(prev);
            return kSymAlgNoMemory;
        }
        secure_free(chainRegister_);
        secure_free(chainPrevious_);
        chainRegister_ = reg;
        chainPrevious_ = prev;
    }
    // chainPrevious_ needs no reset, since cfbRun fills it at position 0 before anything reads it.
    if (iv)
        std::memcpy(chainRegister_, iv, size_t(b));
    else
        secure_wipe(chainRegister_, size_t(b));
    return kSymAlgOk;
}

int cSymAlg::cfbEncrypt(uint8_t* out, const uint8_t* in, int32_t length) { return cfbRun(out, in, length, false); }

int cSymAlg::cfbDecrypt(uint8_t* out, const uint8_t* in, int32_t length) { return cfbRun(out, in, length, true); }

int cSymAlg::cfbRun(uint8_t* out, const uint8_t* in, int32_t length, bool decrypt) {
    int32_t b = 0, keyBytes = 0;
    if (!getSizes(&b, &keyBytes)) return kSymAlgSizeQueryFailed;
    if (length <= 0) return kSymAlgOk;
    if (b <= 0) {
        std::memmove(out, in, size_t(length));
        return kSymAlgOk;
    }
    // A stream that was never started runs from a zero register.
    if (!chainRegister_ || !chainPrevious_) {
        if (int rc = cfbInit(nullptr)) return rc;
    }
    for (int32_t i = 0; i < length; ++i) {
        // The position persists between calls, so 5 bytes followed by 11 give the same result as
        // 16 at once. After a full block it stays at b until the next byte arrives, and wraps
        // here.
        streamPos_ %= b;
        if (streamPos_ == 0) {
            // Saves the preceding ciphertext block before encryption replaces it; cfbResync needs
            // its tail.
            std::memcpy(chainPrevious_, chainRegister_, size_t(b));
            if (int rc = encryptBlock(chainRegister_, chainRegister_, b)) return rc;
        }
        const uint8_t inByte = in[i];
        const uint8_t outByte = chainRegister_[streamPos_] ^ inByte;
        out[i] = outByte;
        chainRegister_[streamPos_] = decrypt ? inByte : outByte;
        ++streamPos_;
    }
    return kSymAlgOk;
}

int cSymAlg::cfbResync() {
    int32_t b = 0, keyBytes = 0;
    if (!getSizes(&b, &keyBytes)) return kSymAlgSizeQueryFailed;
    // On a block boundary the register already holds the last b ciphertext bytes, so there is
    // nothing to realign.
    if (streamPos_ == 0 || streamPos_ == b || !chainRegister_ || !chainPrevious_) return kSymAlgOk;
    // The register becomes chainPrevious[p..b) followed by chainRegister[0..p).
    const int32_t p = streamPos_;
    // With b = 8 and p = 3, register bytes 0-2 move to 5-7 and bytes 3-7 of the previous block
    // fill 0-4. The move goes first because the copy overwrites the start, and it is a memmove
    // because the ranges overlap once p exceeds half a block.
    std::memmove(chainRegister_ + (b - p), chainRegister_, size_t(p));
    std::memcpy(chainRegister_, chainPrevious_ + p, size_t(b - p));
    // Marks the block as used up, so the next byte begins by encrypting the realigned register.
    streamPos_ = b;
    return kSymAlgOk;
}

// Takes ownership of alg: a failed key setup deletes it, and the caller gets either a keyed object
// or null.
cSymAlg* cSymAlg::finishCreate(cSymAlg* alg, const uint8_t* key, int32_t keyLength) {
    if (!alg) return nullptr;
    if (!alg->keySetup(key, keyLength)) {
        delete alg;
        return nullptr;
    }
    return alg;
}

cSymAlg* cAlgDummy::create(const uint8_t* key, int32_t keyLength) {
    // A failed allocation yields null, which finishCreate passes on.
    return finishCreate(new (std::nothrow) cAlgDummy(), key, keyLength);
}

bool cAlgDummy::getSizes(int32_t* blockBytes, int32_t* keyBytes) {
    *blockBytes = 0;
    *keyBytes = 0;
    // Zero sizes still count as a successful query; the callers decide what a block size of 0
    // means.
    return true;
}

int cAlgDummy::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    // memmove allows the buffers to overlap, and in-place calls skip the copy.
    if (length > 0 && in != out) std::memmove(out, in, size_t(length));
    return kSymAlgOk;
}

int cAlgDummy::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) { return encryptBlock(in, out, length); }
