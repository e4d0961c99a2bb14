#pragma once

#include <cstddef>
#include <cstdint>

// Result codes of the symmetric cipher layer.
enum : int {
    kSymAlgOk = 0,
    kSymAlgSizeQueryFailed = 24,  // the size query failed, or creation failed
    kSymAlgNoMemory = 25,         // a secure block could not be allocated
    kSymAlgBadLength = 26,        // not a multiple of the block size (or block size 0 in a chained mode)
    kSymAlgUnknownId = 28,
};

// Chained-mode variants for cSymAlg::setChainMode.
enum : int {
    kChainPlainCbc = 0,
    kChainWordSwappedCbc = 1,  // CBC with every 32-bit word byte-reversed around the transform
    kChainRestartingCfb = 2,   // each call is a fresh CFB stream at the given IV
};

// A keyed symmetric cipher. Keyed once at creation; block operations are ECB
// over whole blocks; the chained modes and the OpenPGP-style CFB stream are
// built on them here. Input and output may be the same buffer everywhere.
class cSymAlg {
public:
    virtual ~cSymAlg();
    cSymAlg(const cSymAlg&) = delete;
    cSymAlg& operator=(const cSymAlg&) = delete;

    // Block bytes and the key bytes the class records (0 where it records none).
    virtual bool getSizes(int32_t* blockBytes, int32_t* keyBytes) = 0;
    // length bytes as independent blocks: 26 when length is not a multiple of
    // the block size; 0 otherwise (nothing happens for 0 or less).
    virtual int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) = 0;
    virtual int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) = 0;
    // out = E(in ^ tweaks) ^ tweaks (D when decrypting) over length bytes of
    // independent blocks, each with its own tweak: the inner loop of XTS and
    // LRW. Answers as encryptBlock does; a class with a core that runs many
    // blocks at once overrides it.
    virtual int tweakedBlocks(const uint8_t* tweaks, const uint8_t* in, uint8_t* out, int32_t length, bool encrypt);

    // kChainWordSwappedCbc, kChainRestartingCfb, anything else plain CBC.
    void setChainMode(int variant);
    int encryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length);
    int decryptChained(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length);
    // True while the chained calls are plain CBC (the variant a sector mode may run itself).
    bool chainsPlainCbc() const { return encryptChainFn_ == &cSymAlg::cbcEncrypt; }
    // True while decryption is CBC, plain or word-swapped: every block then
    // deciphers from its own ciphertext and the one before, so that a run may
    // be deciphered in parts, each from the ciphertext block before it.
    bool decryptsCbc() const {
        return decryptChainFn_ == &cSymAlg::cbcDecrypt || decryptChainFn_ == &cSymAlg::swappedCbcDecrypt;
    }

    // OpenPGP CFB with full-block feedback; iv may be none (a zero register).
    int cfbInit(const uint8_t* iv);
    int cfbEncrypt(uint8_t* out, const uint8_t* in, int32_t length);
    int cfbDecrypt(uint8_t* out, const uint8_t* in, int32_t length);
    int cfbResync();

    // 0: block halves as big-endian words (standard); 1: little-endian. Only Blowfish reads it.
    void setWordOrder(int32_t order) { wordOrder_ = order; }
    int32_t wordOrder() const { return wordOrder_; }

protected:
    cSymAlg() = default;
    // Keys a freshly made object; a class that refuses the key answers false.
    virtual bool keySetup(const uint8_t* key, int32_t keyLength) = 0;
    // The common end of every creator: none when the object could not be made
    // or keyed (a refused object is destroyed, its schedule wiped once).
    static cSymAlg* finishCreate(cSymAlg* alg, const uint8_t* key, int32_t keyLength);

    int32_t wordOrder_ = 0;

    // Plain CBC over whole blocks: encryption block by block, decryption in
    // chunks of up to 512 bytes per decryptBlock call; a class with a faster
    // path over a whole run overrides them (answering the same codes).
    virtual int cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length);
    virtual int cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length);

private:
    using ChainFn = int (cSymAlg::*)(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length);

    int chainBlockSize(int32_t length, int32_t* blockBytes);
    // CBC decryption by chunks, the plain and the word-swapped variant.
    int chunkedCbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length, bool swapped);
    int swappedCbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length);
    int swappedCbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length);
    int restartingCfbEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length);
    int restartingCfbDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length);
    int restartingCfb(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length, bool decrypt);
    int cfbRun(uint8_t* out, const uint8_t* in, int32_t length, bool decrypt);

    uint8_t* chainRegister_ = nullptr;  // CFB feedback register
    uint8_t* chainPrevious_ = nullptr;  // the register before its last encipherment
    int32_t streamPos_ = 0;             // bytes of the current register already used
    ChainFn encryptChainFn_ = &cSymAlg::cbcEncrypt;
    ChainFn decryptChainFn_ = &cSymAlg::cbcDecrypt;
};

// The cipher that is none: block size 0, output = input.
class cAlgDummy : public cSymAlg {
public:
    static cSymAlg* create(const uint8_t* key, int32_t keyLength);
    bool getSizes(int32_t* blockBytes, int32_t* keyBytes) override;
    int encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;
    int decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) override;

protected:
    cAlgDummy() = default;
    bool keySetup(const uint8_t*, int32_t) override { return true; }
};

// Runs fn over length bytes in blocks of blockBytes: 26 when length is not a
// multiple, 0 for nothing to do. fn(in, out) handles one block.
template <typename Fn>
int symalg_each_block(const uint8_t* in, uint8_t* out, int32_t length, int32_t blockBytes, Fn fn) {
    if (length <= 0) return kSymAlgOk;
    if (length % blockBytes != 0) return kSymAlgBadLength;
    for (int32_t i = 0; i < length; i += blockBytes) fn(in + i, out + i);
    return kSymAlgOk;
}
