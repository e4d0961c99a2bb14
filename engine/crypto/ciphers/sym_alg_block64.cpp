/*
 * Puts the 8-byte block cipher cores behind the cSymAlg interface. Creators pass a new object to
 * finishCreate, which calls keySetup; except for RC2, that goes through keyPadded, which fits the
 * key to a fixed or computed size before the core expands it. The block calls rely on the
 * resulting schedule_ without testing it, so an object must be keyed before use. Most ciphers step
 * through the data with symalg_each_block, while Blowfish has its own loop that takes four blocks
 * at a time. The cores differ in direction flags, argument order and word handling, and those
 * differences are settled here.
 */
#include "engine/crypto/ciphers/sym_alg_block64.h"

#include <algorithm>
#include <new>

#include "engine/crypto/ciphers/cipher_words.h"
#include "engine/crypto/ciphers/sym_alg_keying.h"

namespace {

constexpr int32_t kBlock64 = 8;

// Both pointers are written without a test and must be valid.
bool report64(int32_t* blockBytes, int32_t* keyBytes, int32_t key) {
    *blockBytes = kBlock64;
    *keyBytes = key;
    return true;
}

// Allocates the schedule and keys it from a zero-padded copy of size bytes.
template <typename Record, typename SetKey>
bool keyPadded(Record*& schedule, const uint8_t* key, int32_t keyLength, int32_t size, SetKey setKey) {
    // The copy has exactly size bytes, so setKey can read that many however short the caller's key
    // was. With size 16, a 10-byte key gains six zeros.
    cPaddedKey padded(key, keyLength, size);
    if (!padded.ok()) return false;
    // schedule is a reference to the object's own member, so the block is already owned there if
    // setKey then fails, and the destructor releases it.
    schedule = symalg_alloc_schedule<Record>();
    // Keying runs only if the allocation succeeded. Each setKey lambda turns its core's answer of
    // 1 into true.
    return schedule && setKey(padded.data(), schedule);
}

}  // namespace

// IDEA

cSymAlg* cAlgIdea::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgIdea(), key, keyLength);
}

// Runs for refused objects as well, whose schedule_ may never have been set.
cAlgIdea::~cAlgIdea() { secure_free(schedule_); }

bool cAlgIdea::keySetup(const uint8_t* key, int32_t keyLength) {
    // idea_set_key takes no length, so it is given a full 16 bytes; getSizes reports 16 for the
    // same reason.
    return keyPadded(schedule_, key, keyLength, 16,
                     [](const uint8_t* k, idea_key* s) { return idea_set_key(k, s) == 1; });
}

bool cAlgIdea::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report64(blockBytes, keyBytes, 16); }

int cAlgIdea::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    // For IDEA and CAST a last argument of 1 encrypts and 0 decrypts. The two DES cores use the
    // opposite values.
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { idea_crypt_block(i, o, schedule_, 1); });
}

int cAlgIdea::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { idea_crypt_block(i, o, schedule_, 0); });
}

// Triple DES

cSymAlg* cAlg3des::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlg3des(), key, keyLength);
}

cAlg3des::~cAlg3des() { secure_free(schedule_); }

bool cAlg3des::keySetup(const uint8_t* key, int32_t keyLength) {
    // A short key is filled with zeros, not by repeating its start: 16 bytes give a third DES key
    // of eight zeros, which differs from two-key triple DES, where the first key is used again.
    return keyPadded(schedule_, key, keyLength, 24,
                     [](const uint8_t* k, des3_key* s) { return des3_set_key(k, s) == 1; });
}

bool cAlg3des::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report64(blockBytes, keyBytes, 24); }

int cAlg3des::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    // Here 0 encrypts and 1 decrypts, the reverse of the IDEA and CAST cores; copying a flag from
    // those would swap the directions.
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { des3_crypt_block(i, o, schedule_, 0); });
}

int cAlg3des::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { des3_crypt_block(i, o, schedule_, 1); });
}

// CAST-128

cSymAlg* cAlgCast::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgCast(), key, keyLength);
}

cAlgCast::~cAlgCast() { secure_free(schedule_); }

bool cAlgCast::keySetup(const uint8_t* key, int32_t keyLength) {
    // The core is told 16 whatever length the caller gave, so a 5-byte key is expanded as a
    // 16-byte key ending in eleven zeros.
    return keyPadded(schedule_, key, keyLength, 16,
                     [](const uint8_t* k, cast_key* s) { return cast_set_key(16, k, s) == 1; });
}

bool cAlgCast::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report64(blockBytes, keyBytes, 16); }

int cAlgCast::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { cast_crypt_block(i, o, schedule_, 1); });
}

int cAlgCast::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { cast_crypt_block(i, o, schedule_, 0); });
}

// DES

cSymAlg* cAlgDes::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgDes(), key, keyLength);
}

cAlgDes::~cAlgDes() { secure_free(schedule_); }

bool cAlgDes::keySetup(const uint8_t* key, int32_t keyLength) {
    // One DES key is 8 bytes, parity bits included, so getSizes reports 8 rather than 7.
    return keyPadded(schedule_, key, keyLength, 8, [](const uint8_t* k, des_key* s) { return des_set_key(k, s) == 1; });
}

bool cAlgDes::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report64(blockBytes, keyBytes, 8); }

int cAlgDes::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { des_crypt_block(i, o, schedule_, 0); });
}

int cAlgDes::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { des_crypt_block(i, o, schedule_, 1); });
}

// GOST 28147-89

cSymAlg* cAlgGOST::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgGOST(), key, keyLength);
}

cAlgGOST::~cAlgGOST() { secure_free(schedule_); }

bool cAlgGOST::keySetup(const uint8_t* key, int32_t keyLength) {
    // The full 256-bit key is 32 bytes; shorter keys are zero-filled to that size.
    return keyPadded(schedule_, key, keyLength, 32,
                     [](const uint8_t* k, gost_key* s) { return gost_set_key(k, s) == 1; });
}

bool cAlgGOST::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report64(blockBytes, keyBytes, 32); }

int cAlgGOST::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock64, [this](const uint8_t* i, uint8_t* o) {
        // The core works on two 32-bit words held in little-endian order: bytes 01 00 00 00 load
        // as 1. Both halves are read before anything is stored, so in and out may be the same
        // buffer.
        uint32_t a = load_le32(i), b = load_le32(i + 4);
        gost_encrypt_block(&a, &b, schedule_);
        store_le32(o, a);
        store_le32(o + 4, b);
    });
}

int cAlgGOST::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return symalg_each_block(in, out, length, kBlock64, [this](const uint8_t* i, uint8_t* o) {
        // Loads and stores must match the encrypting side in byte order and in which half is a, or
        // the round trip breaks.
        uint32_t a = load_le32(i), b = load_le32(i + 4);
        gost_decrypt_block(&a, &b, schedule_);
        store_le32(o, a);
        store_le32(o + 4, b);
    });
}

// Blowfish

cSymAlg* cAlgBfish::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgBfish(), key, keyLength);
}

cAlgBfish::~cAlgBfish() { secure_free(schedule_); }

bool cAlgBfish::keySetup(const uint8_t* key, int32_t keyLength) {
    // Keeps the key between 5 and 56 bytes. Lengths up to 4 become 5, so a 3-byte key gains two
    // zeros; 16 stays 16; 60 is cut to 56.
    const int32_t used = keyLength > 4 ? std::min(keyLength, int32_t(56)) : 5;
    // getSizes reports this adjusted size, not the caller's length.
    keyLength_ = used;
    // The core takes the size in bits: 5 bytes give 40 and 56 give 448. The padded copy has the
    // same size, so the two always agree.
    return keyPadded(schedule_, key, keyLength, used,
                     [used](const uint8_t* k, blowfish_key* s) { return blowfish_set_key(8 * used, k, s) == 1; });
}

bool cAlgBfish::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report64(blockBytes, keyBytes, keyLength_); }

int cAlgBfish::cryptBlocks(const uint8_t* in, uint8_t* out, int32_t length, bool encrypt) {
    if (length <= 0) return kSymAlgOk;
    if (length % kBlock64 != 0) return kSymAlgBadLength;
    // Read on each call and not during keying, so setWordOrder takes effect from the next call
    // without a new key. Values other than 1 mean big-endian.
    const bool little = wordOrder_ == 1;
    auto load = [little](const uint8_t* at) { return little ? load_le32(at) : load_be32(at); };
    auto store = [little](uint8_t* at, uint32_t word) { little ? store_le32(at, word) : store_be32(at, word); };
    int32_t done = 0;
    // Takes 32 bytes per turn while that many remain. For 72 bytes it runs twice, and the loop
    // below handles the last 8.
    for (; length - done >= 4 * kBlock64; done += 4 * kBlock64) {
        uint32_t l[4], r[4];
        // Block b has its left word at 8 * b and its right word 4 bytes later. All four blocks are
        // loaded before any is stored, which keeps in-place use correct.
        for (int b = 0; b < 4; ++b) l[b] = load(in + done + 8 * b), r[b] = load(in + done + 8 * b + 4);
        encrypt ? blowfish_encrypt_blocks4(l, r, schedule_) : blowfish_decrypt_blocks4(l, r, schedule_);
        for (int b = 0; b < 4; ++b) store(out + done + 8 * b, l[b]), store(out + done + 8 * b + 4, r[b]);
    }
    // At most three blocks are left here. They give the same result as in the fast loop, since ECB
    // blocks do not depend on each other.
    for (; done < length; done += kBlock64) {
        uint32_t l = load(in + done), r = load(in + done + 4);
        encrypt ? blowfish_encrypt_block(&l, &r, schedule_) : blowfish_decrypt_block(&l, &r, schedule_);
        store(out + done, l), store(out + done + 4, r);
    }
    return kSymAlgOk;
}

int cAlgBfish::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return cryptBlocks(in, out, length, true);
}

int cAlgBfish::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    return cryptBlocks(in, out, length, false);
}

// RC2

cSymAlg* cAlgRC2_40::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgRC2_40(), key, keyLength);
}

cSymAlg* cAlgRC2_128::create(const uint8_t* key, int32_t keyLength) {
    return finishCreate(new (std::nothrow) cAlgRC2_128(), key, keyLength);
}

// Shared by the 40-bit and 128-bit classes, which differ in keyBytes_ and leave keying and block
// work to this base.
cAlgRC2::~cAlgRC2() { secure_free(schedule_); }

bool cAlgRC2::keySetup(const uint8_t* key, int32_t keyLength) {
    // RC2 keys are neither padded nor cut: the length must equal keyBytes_ exactly, or creation
    // answers none.
    if (!key || keyLength != keyBytes_) return false;
    schedule_ = symalg_alloc_schedule<rc2_key>();
    if (!schedule_) return false;
    // The last argument is the effective key size in bits, which RC2 sets apart from the key
    // length. It is tied to the full key here: 5 bytes give 40.
    rc2_set_key(schedule_, key, keyLength, 8 * keyBytes_);
    return true;
}

bool cAlgRC2::getSizes(int32_t* blockBytes, int32_t* keyBytes) { return report64(blockBytes, keyBytes, keyBytes_); }

int cAlgRC2::encryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    // The plaintext side comes before the ciphertext side in both RC2 calls, so input is second
    // here.
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { rc2_encrypt_block(schedule_, i, o); });
}

int cAlgRC2::decryptBlock(const uint8_t* in, uint8_t* out, int32_t length) {
    // Output comes before input in this call, because the plaintext side is now the one being
    // written.
    return symalg_each_block(in, out, length, kBlock64,
                             [this](const uint8_t* i, uint8_t* o) { rc2_decrypt_block(schedule_, o, i); });
}
