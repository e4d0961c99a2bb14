#pragma once

#include <cstdint>
#include <new>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_result.h"
#include "engine/crypto/hashes/keccak512.h"
#include "engine/crypto/hashes/md5.h"
#include "engine/crypto/hashes/ripemd160.h"
#include "engine/crypto/hashes/sha1.h"
#include "engine/crypto/hashes/sha256.h"
#include "engine/crypto/hashes/sha512.h"
#include "engine/crypto/hashes/skein512.h"
#include "engine/crypto/hashes/whirlpool.h"

// A digest computation chosen by hash id. The base provides nothing; every
// created object is one of the eight classes below, whose state lives in a
// secure block that is wiped when the object is destroyed.
class cHashAlg {
public:
    cHashAlg() = default;
    cHashAlg(const cHashAlg&) = delete;
    cHashAlg& operator=(const cHashAlg&) = delete;

    virtual int32_t getDigestSize();
    virtual int update(const void* data, int32_t length);
    virtual int final(uint8_t* output);  // writes getDigestSize() bytes
    virtual int init();
    virtual ~cHashAlg() = default;

protected:
    void* state = nullptr;
};

// One class per core: the core's state type, its digest length and its three
// operations.
template <typename State, int32_t DigestBytes, int (*Init)(State*), int (*Update)(State*, const void*, uint32_t),
          int (*Final)(State*, uint8_t*)>
class cHashCore : public cHashAlg {
public:
    int32_t getDigestSize() override { return DigestBytes; }
    int update(const void* data, int32_t length) override {
        if (length < 0 || (length > 0 && !data)) return hashUnknownId;
        return Update(typed(), data, static_cast<uint32_t>(length));
    }
    int final(uint8_t* output) override { return Final(typed(), output); }
    int init() override { return Init(typed()); }
    ~cHashCore() override {
        secure_free(state);
        state = nullptr;
    }

    // Builds an object with its state allocated and initialised; none when
    // memory is short.
    template <typename Derived>
    static cHashAlg* createInitialised() {
        auto* object = new (std::nothrow) Derived;
        if (!object) return nullptr;
        object->state = secure_alloc_zeroed(sizeof(State));
        if (!object->state) {
            delete object;
            return nullptr;
        }
        object->init();
        return object;
    }

private:
    State* typed() { return static_cast<State*>(state); }
};

namespace hash_core_adapters {
inline int keccak512Final(keccak512_state* state, uint8_t* output) { return keccak512_squeeze(state, output); }
}  // namespace hash_core_adapters

class cHashMD5 final : public cHashCore<md5_state, 16, md5_init, md5_update, md5_final> {};
class cHashSHA1 final : public cHashCore<sha1_state, 20, sha1_init, sha1_update, sha1_final> {};
class cHashRipemd final : public cHashCore<ripemd160_state, 20, ripemd160_init, ripemd160_update, ripemd160_final> {};
class cHashSHA256 final : public cHashCore<sha256_state, 32, sha256_init, sha256_update, sha256_final> {};
class cHashSHA512 final : public cHashCore<sha512_state, 64, sha512_init, sha512_update, sha512_final> {};
class cHashWhirlpool512 final
    : public cHashCore<whirlpool_state, 64, whirlpool_init, whirlpool_add_bits, whirlpool_final> {};
class cHashSkein512 final : public cHashCore<skein512_state, 64, skein512_init, skein512_update, skein512_final> {};
// Keccak-512 with every update call padded as a message of its own.
class cHashSHA3_512 final : public cHashCore<keccak512_state, 64, keccak512_init, keccak512_absorb_message,
                                             hash_core_adapters::keccak512Final> {};

// Creators: a new initialised object, or none when memory is short.
cHashAlg* hash_new_md5();
cHashAlg* hash_new_sha1();
cHashAlg* hash_new_ripemd160();
cHashAlg* hash_new_sha256();
cHashAlg* hash_new_sha512();
cHashAlg* hash_new_whirlpool512();
cHashAlg* hash_new_skein512();
cHashAlg* hash_new_sha3_512();
