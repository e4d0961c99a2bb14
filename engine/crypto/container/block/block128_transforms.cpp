/*
 * Wraps the AES, Serpent, Twofish, RC6 and Camellia cores as cBlockTransform objects that handle
 * runs of 16-byte blocks. A block128_create function hands its arguments to keyed, which allocates
 * the transform, runs setKey and returns the object only when keying worked. setKey must succeed
 * before any block call, since the block methods use the schedule without testing it. The caller
 * owns the returned object.
 */
#include <cstring>

#include "engine/crypto/ciphers/block128/camellia_core.h"
#include "engine/crypto/ciphers/block128/rc6_core.h"
#include "engine/crypto/ciphers/block128/serpent_core.h"
#include "engine/crypto/ciphers/block128/twofish_core.h"
#include "engine/crypto/container/block/aes_transform.h"
#include "engine/crypto/container/block/block128_transforms.h"

// The core runs only once the schedule holder reports itself usable. It signals success with 1,
// unlike the Camellia core, which returns 0.
bool cAesTransform::setKey(const uint8_t* key, int keyLength) noexcept {
    return schedule_.ok() && aes_set_key(key, schedule_.get(), keyLength) == 1;
}

// Encryption reads the enc half of the record and decryption the dec half; swapping them would
// apply the wrong round keys.
void cAesTransform::encryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept {
    aes_encrypt_blocks(&schedule_.get()->enc, in, out, blocks);
}

void cAesTransform::decryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept {
    aes_decrypt_blocks(&schedule_.get()->dec, in, out, blocks);
}

namespace {

class cSerpentTransform final : public cBlockTransform {
public:
    bool setKey(const uint8_t* key32) noexcept { return schedule_.ok() && serpent_set_key(key32, schedule_.get()); }
    uint32_t blockBytes() const noexcept override { return 16; }
    void encryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override {
        for (size_t i = 0; i < blocks; ++i) serpent_encrypt_block(in + 16 * i, out + 16 * i, schedule_.get());
    }
    void decryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override {
        for (size_t i = 0; i < blocks; ++i) serpent_decrypt_block(in + 16 * i, out + 16 * i, schedule_.get());
    }

private:
    SecureSchedule<serpent_key> schedule_;
};

class cTwofishTransform final : public cBlockTransform {
public:
    bool setKey(const uint8_t* key32) noexcept { return schedule_.ok() && twofish_set_key(key32, schedule_.get()); }
    uint32_t blockBytes() const noexcept override { return 16; }
    void encryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override {
        // The Twofish core works in place on out, so the input must be there first. memmove allows
        // the ranges to overlap, and the copy is skipped when both are the same buffer.
        if (in != out) std::memmove(out, in, 16 * blocks);
        for (size_t i = 0; i < blocks; ++i) twofish_encrypt_block(out + 16 * i, schedule_.get());
    }
    void decryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override {
        if (in != out) std::memmove(out, in, 16 * blocks);
        for (size_t i = 0; i < blocks; ++i) twofish_decrypt_block(out + 16 * i, schedule_.get());
    }

private:
    SecureSchedule<twofish_key> schedule_;
};

class cRc6Transform final : public cBlockTransform {
public:
    bool setKey(const uint8_t* key32) noexcept { return schedule_.ok() && rc6_set_key(key32, schedule_.get()); }
    uint32_t blockBytes() const noexcept override { return 16; }
    void encryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override {
        // The last argument picks the direction, 1 to encrypt and 0 to decrypt, with the same
        // schedule for both.
        for (size_t i = 0; i < blocks; ++i) rc6_crypt_block(schedule_.get(), in + 16 * i, out + 16 * i, 1);
    }
    void decryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override {
        for (size_t i = 0; i < blocks; ++i) rc6_crypt_block(schedule_.get(), in + 16 * i, out + 16 * i, 0);
    }

private:
    SecureSchedule<rc6_key> schedule_;
};

// The core allocates and wipes its own record.
class cCamelliaTransform final : public cBlockTransform {
public:
    // key_ is a raw pointer filled by camellia_set_key, so it is released by hand here; the other
    // transforms leave that to their SecureSchedule member.
    ~cCamelliaTransform() override { camellia_release(&key_); }
    bool setKey(const uint8_t* key, int bits) noexcept { return camellia_set_key(&key_, key, bits) == 0; }
    uint32_t blockBytes() const noexcept override { return 16; }
    void encryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override {
        // This core takes the output before the input, the reverse of the Serpent calls.
        for (size_t i = 0; i < blocks; ++i) camellia_encrypt_block(key_, out + 16 * i, in + 16 * i);
    }
    void decryptBlocks(const uint8_t* in, uint8_t* out, size_t blocks) const noexcept override {
        for (size_t i = 0; i < blocks; ++i) camellia_decrypt_block(key_, out + 16 * i, in + 16 * i);
    }

private:
    camellia_key* key_ = nullptr;
};

// T needs a default constructor and a setKey that returns bool. Null means that either the
// allocation or the keying failed, and the caller cannot tell which. The nothrow form matters
// because the function is noexcept: a thrown bad_alloc would end the program.
template <typename T, typename... Args>
cBlockTransform* keyed(Args... args) noexcept {
    T* t = new (std::nothrow) T();
    if (t && !t->setKey(args...)) {
        delete t;
        t = nullptr;
    }
    return t;
}

}  // namespace

cBlockTransform* block128_create_aes(const uint8_t* key, int keyLength) noexcept {
    return keyed<cAesTransform>(key, keyLength);
}
cBlockTransform* block128_create_serpent(const uint8_t* key32) noexcept { return keyed<cSerpentTransform>(key32); }
cBlockTransform* block128_create_twofish(const uint8_t* key32) noexcept { return keyed<cTwofishTransform>(key32); }
cBlockTransform* block128_create_rc6(const uint8_t* key32) noexcept { return keyed<cRc6Transform>(key32); }
cBlockTransform* block128_create_camellia(const uint8_t* key, int bits) noexcept {
    return keyed<cCamelliaTransform>(key, bits);
}
