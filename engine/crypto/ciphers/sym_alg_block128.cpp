/*
 * Puts six 16-byte block cipher cores behind the cSymAlg interface. A creator makes an unkeyed
 * object and hands it to finishCreate, which keys it through keySetup; the block calls then use
 * schedule_ without testing it, so they need an object that came out of a creator. AES passes
 * whole runs to its core and replaces the inherited CBC too. Serpent, Twofish and Camellia send
 * both directions through tweakedBlocks, while ARIA and RC6 go block by block. Lengths are checked
 * here, because the cores are given block counts or single blocks.
 */
#include "engine/crypto/ciphers/sym_alg_block128.h"

#include <new>

#include "engine/crypto/ciphers/sym_alg_keying.h"

namespace {

constexpr int32_t kBlock = 16;

// Writes through both pointers without a test, so callers must pass two valid addresses.
bool report(int32_t* blockBytes, int32_t* keyBytes, int32_t key) {
    *blockBytes = kBlock;
    *keyBytes = key;
    return true;
}

}  // namespace

// AES

cSymAlg* cAlgRIJN::create(const uint8_t* key, int32_t keyLength) {
    // The nothrow form gives null instead of throwing, and finishCreate turns that into an answer
    // of none.
    return finishCreate(new (std::nothrow) cAlgRIJN(), key, keyLength);
}

// Also runs for an object whose key was refused, when schedule_ may still be null.
cAlgRIJN::~cAlgRIJN() { secure_free(schedule_); }

bool cAlgRIJN::keySetup(const uint8_t* key, int32_t keyLength) {
    if (!symalg_key_usable(key, keyLength)) return false;
    // Stored in the member before keying, so that if aes_set_key fails the destructor still
    // releases the block.
    schedule_ = symalg_alloc_schedule<aes_key>();
    if (!schedule_) return false;
    // The length is kept as given, not cut to 32, and getSizes reports this value.
    keyLength_ = keyLength;
    if (keyLength < 32) {
        // Padding keeps the schedule from reading past a short key, while the true length still
        // picks the variant: a 16-byte key becomes 16 key bytes and 16 zeros, passed on with
        // length 16.
        cPaddedKey padded(key, keyLength, 32);
        return padded.ok() && aes_set_key(padded.data(), schedule_, keyLength) == 1;
    }
    // 32 bytes or more: the schedule reads at most 32 of them.
    return aes_set_key(key, schedule_, keyLength) == 1;
}

bool cAlgRIJN::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report(blockBytes, keyBytes, keyLength_); }

int cAlgRIJN::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    // This test comes before the remainder test, so a length of -5 answers 0 here, whereas the CBC
    // calls answer 26 for it.
    if (length <= 0) return kSymAlgOk;
    if (length % kBlock) return kSymAlgBadLength;
    // The core counts blocks, so 48 bytes go in as 3. A nonzero answer from it means failure and
    // is reported as 24.
    return aes_encrypt_blocks(&schedule_->enc, in, out, size_t(length / kBlock)) ? kSymAlgSizeQueryFailed : kSymAlgOk;
}

int cAlgRIJN::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    if (length <= 0) return kSymAlgOk;
    if (length % kBlock) return kSymAlgBadLength;
    // Decryption needs its own round keys, dec, which the one schedule record holds beside enc.
    return aes_decrypt_blocks(&schedule_->dec, in, out, size_t(length / kBlock)) ? kSymAlgSizeQueryFailed : kSymAlgOk;
}

// The whole run in one call: AES-NI pipelines CBC decryption across blocks.
int cAlgRIJN::cbcEncrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    // Negative lengths are an error in the CBC calls: -16 answers 26 although it is a multiple of
    // 16. A length of 0 succeeds without reading the iv.
    if (length < 0 || length % kBlock) return kSymAlgBadLength;
    if (length == 0) return kSymAlgOk;
    return aes_cbc_encrypt(&schedule_->enc, iv, in, out, size_t(length / kBlock)) ? kSymAlgSizeQueryFailed : kSymAlgOk;
}

int cAlgRIJN::cbcDecrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, int32_t length) {
    if (length < 0 || length % kBlock) return kSymAlgBadLength;
    if (length == 0) return kSymAlgOk;
    // CBC decryption runs the inverse cipher and so takes the dec keys; with enc the output would
    // be garbage.
    return aes_cbc_decrypt(&schedule_->dec, iv, in, out, size_t(length / kBlock)) ? kSymAlgSizeQueryFailed : kSymAlgOk;
}

// Serpent

cSymAlg* cAlgSerpent::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgSerpent(), key, keyLength);
}

cAlgSerpent::~cAlgSerpent() { secure_free(schedule_); }

bool cAlgSerpent::keySetup(const uint8_t* key, int32_t keyLength) {
    // Padding comes first, so a refused key costs no schedule allocation. The core takes no
    // length: a 16-byte key is keyed as 32 bytes ending in 16 zeros, which is why getSizes reports
    // 32 whatever was given.
    cPaddedKey padded(key, keyLength, 32);
    if (!padded.ok()) return false;
    schedule_ = symalg_alloc_schedule<serpent_key>();
    return schedule_ && serpent_set_key(padded.data(), schedule_) == 1;
}

bool cAlgSerpent::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report(blockBytes, keyBytes, 32); }

int cAlgSerpent::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    // Null tweaks select plain ECB, so the length checks and the core call exist once, in
    // tweakedBlocks.
    return tweakedBlocks(nullptr, in, out, length, true);
}

int cAlgSerpent::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return tweakedBlocks(nullptr, in, out, length, false);
}

// When tweaks is not null it must hold length bytes, 16 for each block. The whole run goes to the
// core in one call, replacing the base class version.
int cAlgSerpent::tweakedBlocks(const uint8_t* tweaks, const uint8_t* in, uint8_t* out, int32_t length, bool encrypt) {
    if (length <= 0) return kSymAlgOk;
    if (length % kBlock) return kSymAlgBadLength;
    serpent_crypt_blocks(schedule_, in, out, size_t(length / kBlock), tweaks, encrypt);
    return kSymAlgOk;
}

// Twofish

cSymAlg* cAlgTFish::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgTFish(), key, keyLength);
}

cAlgTFish::~cAlgTFish() { secure_free(schedule_); }

bool cAlgTFish::keySetup(const uint8_t* key, int32_t keyLength) {
    cPaddedKey padded(key, keyLength, 32);
    if (!padded.ok()) return false;
    schedule_ = symalg_alloc_schedule<twofish_key>();
    // The null test must stay on the left, so that twofish_set_key is not run on a failed
    // allocation.
    return schedule_ && twofish_set_key(padded.data(), schedule_) == 1;
}

bool cAlgTFish::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report(blockBytes, keyBytes, 32); }

int cAlgTFish::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return tweakedBlocks(nullptr, in, out, length, true);
}

int cAlgTFish::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return tweakedBlocks(nullptr, in, out, length, false);
}

int cAlgTFish::tweakedBlocks(const uint8_t* tweaks, const uint8_t* in, uint8_t* out, int32_t length, bool encrypt) {
    if (length <= 0) return kSymAlgOk;
    if (length % kBlock) return kSymAlgBadLength;
    twofish_crypt_blocks(schedule_, in, out, size_t(length / kBlock), tweaks, encrypt);
    return kSymAlgOk;
}

// Camellia

cSymAlg* cAlgCamellia::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgCamellia(), key, keyLength);
}

cSymAlg* cAlgCamellia128::create(const uint8_t* key, int32_t keyLength) {
    // Keying is inherited from cAlgCamellia, so the length passed in, not the class, decides the
    // key size.
    return finishCreate(new (std::nothrow) cAlgCamellia128(), key, keyLength);
}

cSymAlg* cAlgCamellia192::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgCamellia192(), key, keyLength);
}

cSymAlg* cAlgCamellia::createRfc3713(const uint8_t* key, int32_t keyLength) {
    auto* alg = new (std::nothrow) cAlgCamellia();
    // The flag must be set before finishCreate, because keySetup reads it there to choose the key
    // schedule. Set later, it would have no effect.
    if (alg) alg->rfc3713_ = true;
    return finishCreate(alg, key, keyLength);
}

// Takes the address of the pointer, as camellia_set_key does; no schedule is allocated in this
// class itself.
cAlgCamellia::~cAlgCamellia() { camellia_release(&schedule_); }

bool cAlgCamellia::keySetup(const uint8_t* key, int32_t keyLength) {
    // Camellia keys are not padded: a 20-byte key is refused, where Serpent would fill it up with
    // zeros.
    if (!key || (keyLength != 16 && keyLength != 24 && keyLength != 32)) return false;
    keyLength_ = keyLength;
    // The core wants the key size in bits, so 24 bytes go in as 192. Success is 0 here, not 1 as
    // for AES, Serpent, Twofish and RC6.
    return (rfc3713_ ? camellia_set_key_rfc3713 : camellia_set_key)(&schedule_, key, 8 * keyLength) == 0;
}

bool cAlgCamellia::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report(blockBytes, keyBytes, keyLength_); }

int cAlgCamellia::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return tweakedBlocks(nullptr, in, out, length, true);
}

int cAlgCamellia::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return tweakedBlocks(nullptr, in, out, length, false);
}

int cAlgCamellia::tweakedBlocks(const uint8_t* tweaks, const uint8_t* in, uint8_t* out, int32_t length, bool encrypt) {
    if (length <= 0) return kSymAlgOk;
    if (length % kBlock) return kSymAlgBadLength;
    // The last argument means decrypt, the reverse of the Serpent and Twofish cores, hence the
    // negation. The tweaks also come before the input here.
    camellia_crypt_blocks(schedule_, tweaks, in, out, size_t(length / kBlock), !encrypt);
    return kSymAlgOk;
}

// ARIA

cSymAlg* cAlgARIA::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgARIA(), key, keyLength);
}

cSymAlg* cAlgARIA128::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgARIA128(), key, keyLength);
}

cSymAlg* cAlgARIA192::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgARIA192(), key, keyLength);
}

cAlgARIA::~cAlgARIA() { aria_release(&schedule_); }

bool cAlgARIA::keySetup(const uint8_t* key, int32_t keyLength) {
    keyLength_ = keyLength;
    // No check or padding is done on this side; a nonzero answer from aria_set_key refuses the
    // key. The length goes in as bytes, unlike Camellia's bits.
    return aria_set_key(&schedule_, key, keyLength) == 0;
}

bool cAlgARIA::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report(blockBytes, keyBytes, keyLength_); }

int cAlgARIA::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    // The core handles a single block, so the shared helper checks the length and steps through
    // the run. ARIA has no tweakedBlocks of its own and uses the inherited one.
    return symalg_each_block(in, out, length, kBlock,
                             [this](const uint8_t* i, uint8_t* o) { aria_encrypt_block(schedule_, i, o); });
}

int cAlgARIA::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock,
                             [this](const uint8_t* i, uint8_t* o) { aria_decrypt_block(schedule_, i, o); });
}

// RC6

cSymAlg* cAlgRC6::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgRC6(), key, keyLength);
}

cAlgRC6::~cAlgRC6() { secure_free(schedule_); }

bool cAlgRC6::keySetup(const uint8_t* key, int32_t keyLength) {
    // Never read past the bytes given: a short key is zero-padded here.
    cPaddedKey padded(key, keyLength, 32);
    if (!padded.ok()) return false;
    // Records the caller's length, although the schedule is built from 32 bytes: a 16-byte key is
    // reported as 16 but keyed with 16 zeros after it.
    keyLength_ = keyLength;
    schedule_ = symalg_alloc_schedule<rc6_key>();
    return schedule_ && rc6_set_key(padded.data(), schedule_) == 1;
}

bool cAlgRC6::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report(blockBytes, keyBytes, keyLength_); }

int cAlgRC6::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    // The last argument gives the direction: 1 encrypts, 0 decrypts.
    return symalg_each_block(in, out, length, kBlock,
                             [this](const uint8_t* i, uint8_t* o) { rc6_crypt_block(schedule_, i, o, 1); });
}

int cAlgRC6::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock,
                             [this](const uint8_t* i, uint8_t* o) { rc6_crypt_block(schedule_, i, o, 0); });
}
