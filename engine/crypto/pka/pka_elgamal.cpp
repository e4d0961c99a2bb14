/*
 * Encrypts, decrypts, signs and verifies with ElGamal keys, and wraps the key records in a public
 * and a private class. The core functions do the modular arithmetic on numbers; the methods around
 * them check the record kind and the capacity, read and write the pair a, b as MPIs or DER, and
 * map the core's codes. Encryption and signing share one nonce generator, which also hands back p
 * - 1. Capacity is tested before a nonce is drawn, so a call that is short of room uses no random
 * bytes.
 */
#include <cstring>
#include <new>

#include "engine/crypto/pka/der_out.h"
#include "engine/crypto/pka/pka.h"
#include "engine/crypto/pka/pka_math.h"

namespace {

// A missing record and one of the wrong kind both become null, so callers need a single test.
elgamal_key* elgamalRecordOf(void* key, uint32_t kind) {
    auto* record = static_cast<elgamal_key*>(key);
    return record && record->kind == kind ? record : nullptr;
}

int32_t groupBytes(const elgamal_key* record) { return (bignum_bit_length(&record->p) + 7) / 8; }

// A nonce uniform below p - 1 and prime to it, from the random source.
int elgamal_random_k(const elgamal_key* key, bignum* pm1, bignum* k) {
    // p - 1 goes to the caller as well, since signing uses it as the modulus for its exponents.
    if (bignum_sub_word(pm1, &key->p, 1)) return 3;
    scoped_bignum g;
    // Numbers prime to p - 1 make up more than 5 % of those below it for any
    // size the engine accepts: a source that yields none in 1024 draws is broken.
    for (int attempt = 0; attempt < 1024; ++attempt) {
        const int rc = pka_random_below(k, pm1);
        if (rc) return rc;
        if (bignum_gcd(g, k, pm1)) return 3;
        // Only a k with no common factor with p - 1 has an inverse there, and elgamal_sign_core
        // depends on that inverse.
        if (bignum_compare_word(g, 1) == 0) return 0;
    }
    return 35;
}

int elgamal_encrypt_core(const elgamal_key* key, const bignum* m, bignum* a, bignum* b) {
    // The message must be below p, because arithmetic modulo p could not give back a larger
    // number.
    if (bignum_compare(m, &key->p) >= 0) return 3;
    scoped_bignum pm1, k, t;
    const int rc = elgamal_random_k(key, pm1, k);
    if (rc) return rc;
    // This computes a = g^k and b = y^k * m. With p = 23, g = 5, y = 8, k = 3 and m = 7, a is 10,
    // y^k is 6 and b is 42 mod 23 = 19.
    if (bignum_modexp(a, &key->g, k, &key->p, 0) || bignum_modexp(t, &key->y, k, &key->p, 0) ||
        bignum_mod_mul(b, t, m, &key->p))
        return 3;
    return 0;
}

int elgamal_decrypt_core(const elgamal_key* key, const bignum* a, const bignum* b, bignum* m) {
    scoped_bignum t, inv;
    // a^x equals the y^k used in encryption, so multiplying b by its inverse leaves m. With p =
    // 23, x = 6, a = 10 and b = 19, t is 6, its inverse is 4, and 4 * 19 mod 23 = 7.
    if (bignum_modexp(t, a, &key->x, &key->p, 0) || bignum_mod_inverse(inv, t, &key->p) ||
        bignum_mod_mul(m, inv, b, &key->p))
        return 3;
    return 0;
}

int elgamal_sign_core(const elgamal_key* key, const uint8_t* digest, int32_t digestLen, bignum* a, bignum* b) {
    scoped_bignum pm1, k, kinv, h, xa;
    if (pka_load_number(h, digest, digestLen)) return 3;
    const int rc = elgamal_random_k(key, pm1, k);
    if (rc) return rc;
    if (bignum_modexp(a, &key->g, k, &key->p, 0) || bignum_mod_inverse(kinv, k, pm1)) return 3;
    // This computes b = (h - x * a) / k, modulo p - 1 because these numbers serve as exponents.
    // With p = 23, x = 6, a = 10, k = 3 and h = 9, x * a is 16 mod 22, the difference is 15, the
    // inverse of k is 15, and b is 225 mod 22 = 5.
    if (bignum_mod(h, h, pm1) || bignum_mod_mul(xa, &key->x, a, pm1) || bignum_mod_sub(h, h, xa, pm1) ||
        bignum_mod_mul(b, h, kinv, pm1))
        return 3;
    return 0;
}

int elgamal_verify_core(const elgamal_key* key, const uint8_t* digest, int32_t digestLen, const bignum* a,
                        const bignum* b) {
    scoped_bignum pm1, h, left, t, right;
    if (bignum_sub_word(pm1, &key->p, 1)) return 3;
    // a has to lie in 1 to p - 1 and b below p - 1; a pair outside these ranges counts as a
    // mismatch.
    if (bignum_compare_word(a, 0) == 0 || bignum_compare(a, &key->p) >= 0 || bignum_compare(b, pm1) >= 0) return 4;
    if (pka_load_number(h, digest, digestLen) || bignum_mod(h, h, pm1)) return 3;
    // A genuine pair satisfies y^a * a^b = g^h mod p. With p = 23, g = 5, y = 8, a = 10, b = 5 and
    // h = 9, the left side is 3 * 19 mod 23 = 11, and 5^9 gives 11 too.
    if (bignum_modexp(left, &key->y, a, &key->p, 0) || bignum_modexp(t, a, b, &key->p, 0) ||
        bignum_mod_mul(left, left, t, &key->p) || bignum_modexp(right, &key->g, h, &key->p, 0))
        return 3;
    return bignum_compare(left, right) == 0 ? 0 : 4;
}

bool readTwoMpis(const uint8_t* in, int32_t inLen, bignum* a, bignum* b) {
    size_t position = 0;
    // The shared position makes the second read start where the first MPI ended.
    return in && inLen >= 0 && bignum_read_mpi(a, in, static_cast<size_t>(inLen), &position) &&
           bignum_read_mpi(b, in, static_cast<size_t>(inLen), &position);
}

// On entry *outLen is the capacity; on success it becomes the number of bytes written, which is
// less than the bound when a number is short.
int writeTwoMpis(uint8_t* out, int32_t* outLen, const bignum* a, const bignum* b) {
    size_t position = 0;
    if (!bignum_write_mpi(out, static_cast<size_t>(*outLen), &position, a) ||
        !bignum_write_mpi(out, static_cast<size_t>(*outLen), &position, b))
        return 3;
    *outLen = static_cast<int32_t>(position);
    return 0;
}

// Stores the needed size only when the room is short, so otherwise *outLen still holds the
// caller's capacity for the writing step.
bool capacityShort(int32_t* outLen, int32_t needed) {
    if (*outLen >= needed) return false;
    *outLen = needed;
    return true;
}

}  // namespace

cPublicElgamal::cPublicElgamal(elgamal_key* record) {
    algorithm = pkaElgamal;
    key = record;
    keyBytes = groupBytes(record);
}

cPublicElgamal::~cPublicElgamal() {
    elgamal_key_free(static_cast<elgamal_key*>(key));
    key = nullptr;
    algorithm = 0;
}

int cPublicElgamal::encrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    const elgamal_key* record = elgamalRecordOf(key, kElgamalPublicKind);
    if (!record) return 4;
    if (capacityShort(outLen, 2 * keyBytes + 4)) return 1;
    scoped_bignum m, a, b;
    if (pka_load_number(m, in, inLen)) return 30;
    int rc = elgamal_encrypt_core(record, m, a, b);
    if (rc == 0) rc = writeTwoMpis(out, outLen, a, b);
    // Code 35 passes through so that callers can tell a failing random source from other errors; a
    // message not below p ends as 30.
    return rc == 0 || rc == 35 ? rc : 30;
}

int cPublicElgamal::encryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    const elgamal_key* record = elgamalRecordOf(key, kElgamalPublicKind);
    if (!record) return 4;
    // A number below p takes at most pk + 1 content bytes (a sign octet in front).
    const size_t integerSize = der_out::element(static_cast<size_t>(keyBytes) + 1);
    // With 128 key bytes an INTEGER has 129 content bytes and a 3-byte header, so 132 in all; two
    // of them under a 4-byte header give a bound of 268.
    const size_t bound = der_out::element(2 * integerSize);
    if (bound > INT32_MAX) return 8;
    if (capacityShort(outLen, static_cast<int32_t>(bound))) return 1;
    scoped_bignum m, a, b;
    if (pka_load_number(m, in, inLen)) return 30;
    int rc = elgamal_encrypt_core(record, m, a, b);
    if (rc) return rc == 35 ? rc : 30;
    // The sizes are taken again from the actual a and b, which may need fewer bytes than the
    // bound.
    const size_t content = der_out::integer(a) + der_out::integer(b);
    const size_t total = der_out::element(content);
    if (total > static_cast<size_t>(*outLen)) return 8;
    der_out w{out, total};
    w.tag(0x30, content);
    if (!w.ok) return 8;
    w.number(a);
    w.number(b);
    if (!w.ok) return 3;
    *outLen = static_cast<int32_t>(total);
    return 0;
}

int cPublicElgamal::verify(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) {
    const elgamal_key* record = elgamalRecordOf(key, kElgamalPublicKind);
    if (!record) return 4;
    scoped_bignum a, b;
    if (!readTwoMpis(sig, sigLen, a, b)) return 3;
    // The core's non-zero codes, including those for failed arithmetic, all become 32.
    return elgamal_verify_core(record, digest, digestLen, a, b) ? 32 : 0;
}

int cPublicElgamal::verifyEncoded(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) {
    const elgamal_key* record = elgamalRecordOf(key, kElgamalPublicKind);
    if (!record) return 4;
    if (!sig || sigLen < 0) return 8;
    asn1_element sequence;
    if (asn1_parse_element(&sequence, sig, static_cast<size_t>(sigLen), nullptr, nullptr, 0x30)) return 8;
    scoped_bignum a, b;
    size_t position = 0;
    // Trailing content after the second INTEGER is refused, and a malformed encoding gives 8,
    // unlike a well-formed pair that does not match, which gives 32.
    if (!bignum_from_der_integer(a, sequence.content, sequence.length, &position) ||
        !bignum_from_der_integer(b, sequence.content, sequence.length, &position) || position != sequence.length)
        return 8;
    return elgamal_verify_core(record, digest, digestLen, a, b) ? 32 : 0;
}

int cPublicElgamal::exportKeyDer(uint8_t* out, int32_t* outLen) {
    return elgamal_export_der(static_cast<elgamal_key*>(key), out, outLen);
}

cPrivateElgamal::cPrivateElgamal(elgamal_key* record) {
    algorithm = pkaElgamal;
    key = record;
    keyBytes = groupBytes(record);
}

cPrivateElgamal::~cPrivateElgamal() {
    elgamal_key_free(static_cast<elgamal_key*>(key));
    key = nullptr;
    algorithm = 0;
}

int cPrivateElgamal::decrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    const elgamal_key* record = elgamalRecordOf(key, kElgamalPrivateKind);
    if (!record) return 4;
    // The plaintext number is below p, so keyBytes bytes can hold it.
    if (capacityShort(outLen, keyBytes)) return 1;
    scoped_bignum a, b, m;
    if (!readTwoMpis(in, inLen, a, b)) return 3;
    if (elgamal_decrypt_core(record, a, b, m)) return 30;
    // The conversion is given the caller's whole capacity, and *outLen keeps that value on
    // success.
    bignum_to_bytes(out, static_cast<size_t>(*outLen), m);
    return 0;
}

int cPrivateElgamal::sign(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    const elgamal_key* record = elgamalRecordOf(key, kElgamalPrivateKind);
    if (!record) return 4;
    if (capacityShort(outLen, 2 * keyBytes + 4)) return 1;
    scoped_bignum a, b;
    int rc = elgamal_sign_core(record, in, inLen, a, b);
    if (rc == 0) rc = writeTwoMpis(out, outLen, a, b);
    // Unlike in encrypt, a random source failure is folded into 30 here.
    return rc ? 30 : 0;
}

int cPrivateElgamal::exportKeyDer(uint8_t* out, int32_t* outLen) {
    return elgamal_export_der(static_cast<elgamal_key*>(key), out, outLen);
}

int cPrivateElgamal::derivePublicKey(cPKA** out) {
    *out = nullptr;
    elgamal_key* derived = elgamal_derive_public(static_cast<elgamal_key*>(key));
    if (!derived) return 31;
    *out = new (std::nothrow) cPublicElgamal(derived);
    // No object took ownership of the derived record, so it is freed before reporting that memory
    // ran out.
    if (!*out) {
        elgamal_key_free(derived);
        return 31;
    }
    return 0;
}
