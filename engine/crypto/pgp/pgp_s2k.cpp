/*
 * Turns a passphrase into key bytes with the OpenPGP string-to-key methods, and reads, writes and
 * encodes the specifiers that describe them. A derivation builds one buffer of repeated salt and
 * password, then runs hash rounds over it until the key is full, each round starting with one more
 * zero byte than the one before. Password and digest buffers come from secure memory, and a failed
 * round wipes the key.
 */
#include "engine/crypto/pgp/pgp_s2k.h"

#include <algorithm>
#include <cstring>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/kdf/kdf_stop.h"
#include "engine/crypto/pgp/pgp_result.h"

// The low four bits give a mantissa from 16 to 31, the high four a shift: 0x60 is 16 << 12 =
// 65536, and 0xFF is the largest count, 31 << 21 = 65011712.
int64_t pgp_s2k_count_bytes(uint8_t coded) { return int64_t{16 + (coded & 15)} << ((coded >> 4) + 6); }

uint8_t pgp_s2k_encode_count(int32_t count) {
    if (count == -1 || count >= 65536) return 0x60;
    if (count < 1024) return 0;
    // b becomes the top set bit, at least 10 here, and the four bits below it are the mantissa:
    // 1500 gives b = 10 and 0x07, which decodes to 23 << 6 = 1472.
    int b = 15;
    while (!(count & (1 << b))) --b;
    return static_cast<uint8_t>(((b - 10) << 4) | ((count >> (b - 4)) & 15));
}

int pgp_parse_s2k(pgp_s2k* record, const uint8_t* specifier, int32_t length) {
    if (!specifier || length < 2) return 0;
    const uint8_t type = specifier[0];
    const int size = type == 0 ? 2 : type == 1 ? 10 : type == 3 ? 11 : 0;
    // Type and hash are stored even when 0 is answered; pgp_parse_secret_key reads the type to
    // tell an unsupported method from a short specifier.
    record->type = type;
    record->hash = specifier[1];
    if (size == 0 || length < size) return 0;
    if (type != 0) std::memcpy(record->salt, specifier + 2, 8);
    if (type == 3) record->count = specifier[10];
    return size;
}

int pgp_write_s2k(const pgp_s2k* record, uint8_t* out, int32_t* capacity) {
    const bool salted = record->type & 1;
    const bool iterated = record->type & 2;
    const int32_t size = 2 + (salted ? 8 : 0) + (iterated ? 1 : 0);
    if (*capacity < size) {
        *capacity = size;
        return pgpTooSmall;
    }
    *capacity = size;
    if (!out) return pgpOk;
    out[0] = record->type;
    out[1] = record->hash;
    if (salted) std::memcpy(out + 2, record->salt, 8);
    if (iterated) out[size - 1] = record->count;
    return pgpOk;
}

namespace {

// Every round hashes the first `total` bytes of salt || password repeated.
// A block of whole repetitions is built once, so that large counts are fed in
// few calls.
struct s2k_stream {
    uint8_t* block = nullptr;
    int64_t blockLength = 0;
    int64_t total = 0;

    ~s2k_stream() { secure_free(block); }

    bool prepare(const pgp_s2k& s2k, const uint8_t* password, int32_t passwordLength) {
        const bool salted = s2k.type & 1;
        const int64_t unit = passwordLength + (salted ? 8 : 0);
        const int64_t count = (s2k.type & 2) ? pgp_s2k_count_bytes(s2k.count) : 0;
        // A password longer than the count is still hashed whole once; a type without iteration
        // has count 0 and so hashes exactly one unit.
        total = unit == 0 ? 0 : std::max(count, unit);
        // An empty password without salt would make the division below one by zero; the rounds
        // then hash only their zero bytes.
        if (total == 0) return true;
        // Whole repetitions let each feed start at the salt again: a 5-byte password with salt
        // makes a unit of 13 and a block of 315 * 13 = 4095 bytes, so 65536 bytes take 16 full
        // blocks and 16 bytes more.
        const int64_t repeats = std::max<int64_t>(1, 4096 / unit);
        blockLength = std::min(total, unit * repeats);
        block = static_cast<uint8_t*>(secure_alloc(static_cast<size_t>(blockLength)));
        if (!block) return false;
        for (int64_t at = 0; at < blockLength; at += unit) {
            const int64_t saltBytes = salted ? std::min<int64_t>(8, blockLength - at) : 0;
            if (saltBytes) std::memcpy(block + at, s2k.salt, static_cast<size_t>(saltBytes));
            const int64_t passwordBytes = std::min<int64_t>(passwordLength, blockLength - at - saltBytes);
            if (passwordBytes > 0) std::memcpy(block + at + saltBytes, password, static_cast<size_t>(passwordBytes));
        }
        return true;
    }

    int feed(cHashAlg* hash) const {
        int rc = 0;
        int64_t fed = 0;
        for (int64_t left = total; !rc && left > 0; left -= blockLength) {
            if (++fed % kKdfPollRounds == 0 && kdf_should_stop()) return pgpCancelled;
            rc = hash_update(hash, block, static_cast<int32_t>(std::min(left, blockLength)));
        }
        return rc;
    }
};

// The zero prefix makes the rounds differ over the same stream: round 0 has none, round 1 has one
// byte.
int hashRound(cHashAlg* hash, int32_t round, const s2k_stream& stream, uint8_t* digest) {
    int rc = hash_init(hash);
    static constexpr uint8_t kZeros[64] = {};
    for (int32_t fed = 0; !rc && fed < round; fed += 64) rc = hash_update(hash, kZeros, std::min(64, round - fed));
    if (!rc) rc = stream.feed(hash);
    if (!rc) rc = hash_final(hash, digest);
    return rc;
}

}  // namespace

int pgp_string_to_key(uint8_t* key, int32_t* keyLength, const uint8_t* password, int32_t passwordLength,
                      const pgp_s2k* record) {
    const pgp_s2k simple{0, hashIdMD5, 0, {}, 0};
    const pgp_s2k& s2k = record ? *record : simple;
    if (passwordLength < 0 || (passwordLength > 0 && !password)) return pgpEmptyInput;

    if (s2k.cipher != 0) {
        const int32_t cipherKeyLength = pgp_cipher_key_length(s2k.cipher);
        if (cipherKeyLength <= 0) return pgpUnsupported;
        const int32_t old = *keyLength;
        *keyLength = cipherKeyLength;
        if (old < cipherKeyLength) return pgpTooSmall;
    } else if (*keyLength <= 0) {
        return pgpZeroKeyLength;
    }
    // A null key serves as a length query: with a cipher in the record, *keyLength already holds
    // the answer.
    if (!key) return pgpTooSmall;

    cHashAlg* hash = nullptr;
    const int created = hash_create(&hash, s2k.hash);
    if (created == hashUnknownId) return pgpUnsupported;
    if (created || !hash) return pgpNoObject;
    const int32_t digestSize = hash_digest_size(hash);
    auto* digest = static_cast<uint8_t*>(secure_alloc(static_cast<size_t>(digestSize)));
    if (!digest) {
        hash_release(hash);
        return pgpNoObject;
    }
    s2k_stream stream;
    int rc = stream.prepare(s2k, password, passwordLength) ? pgpOk : pgpNoObject;
    for (int32_t done = 0, round = 0; !rc && done < *keyLength; ++round) {
        rc = hashRound(hash, round, stream, digest);
        if (rc) break;
        // A 32-byte key from a 20-byte digest takes all of round 0 and 12 bytes of round 1.
        const int32_t take = std::min(digestSize, *keyLength - done);
        std::memcpy(key + done, digest, static_cast<size_t>(take));
        done += take;
    }
    // Earlier rounds may already have written part of the key.
    if (rc) secure_wipe(key, static_cast<size_t>(*keyLength));
    secure_free(digest);
    hash_release(hash);
    return rc;
}

int pgp_s2k_derive(uint8_t* key, int32_t keyLength, const uint8_t* password, int32_t passwordLength, uint8_t hashId) {
    const pgp_s2k simple{0, hashId, 0, {}, 0};
    return pgp_string_to_key(key, &keyLength, password, passwordLength, &simple);
}

int32_t pgp_cipher_key_length(uint8_t cipherId) { return cipherId == 0 ? 0 : symalg_key_length(cipherId, nullptr); }
