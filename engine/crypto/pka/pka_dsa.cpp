/*
 * Signs and verifies with DSA keys, and wraps the key records in a public and a private class.
 * Each signature operation exists in two forms, a pair of MPIs or a DER sequence of two INTEGERs,
 * and both forms share one signing core and one verifying core. The wrappers check the record
 * kind, handle sizes and encoding, and translate the core's codes. An object owns its record from
 * construction on and frees it in its destructor.
 */
#include <new>

#include "engine/crypto/pka/der_out.h"
#include "engine/crypto/pka/pka.h"
#include "engine/crypto/pka/pka_math.h"

namespace {

// Yields null for a missing record or one of the other kind, which the signature methods report as
// 4.
dsa_key* recordOf(void* key, uint32_t kind) {
    auto* record = static_cast<dsa_key*>(key);
    return record && record->kind == kind ? record : nullptr;
}

// Rounds the bit length of p up to whole bytes: 1024 bits give 128, 1025 give 129.
int32_t groupBytes(const dsa_key* record) { return (bignum_bit_length(&record->p) + 7) / 8; }

// FIPS 186 signing with a nonce drawn uniformly below q from the random source.
int dsa_sign_core(const dsa_key* key, const uint8_t* digest, int32_t digestLen, bignum* r, bignum* s) {
    scoped_bignum h, k, kinv, t;
    if (pka_load_number(h, digest, digestLen)) return 3;
    // A zero r or s makes no valid signature, so the loop then draws a fresh nonce. Reducing h
    // again on a later pass leaves it unchanged.
    for (;;) {
        const int rc = pka_random_below(k, &key->q);
        if (rc) return rc;
        if (bignum_mod_inverse(kinv, k, &key->q)) return 3;
        if (bignum_modexp(t, &key->g, k, &key->p, 0) || bignum_mod(r, t, &key->q)) return 3;
        // This computes s = (h + x * r) / k mod q. With p = 23, q = 11, g = 4, x = 3, k = 5 and h
        // = 6, r is 12 mod 11 = 1, the inverse of k is 9, and s is 9 * 9 mod 11 = 4.
        if (bignum_mod_mul(t, r, &key->x, &key->q) || bignum_mod(h, h, &key->q) || bignum_mod_add(t, t, h, &key->q) ||
            bignum_mod_mul(s, t, kinv, &key->q))
            return 3;
        if (bignum_compare_word(r, 0) != 0 && bignum_compare_word(s, 0) != 0) return 0;
    }
}

bool inOpenRange(const bignum* v, const bignum* limit) {
    return bignum_compare_word(v, 0) != 0 && bignum_compare(v, limit) < 0;
}

int dsa_verify_core(const dsa_key* key, const uint8_t* digest, int32_t digestLen, const bignum* r, const bignum* s) {
    // Both halves must lie in 1 to q - 1 before any arithmetic is done with them.
    if (!inOpenRange(r, &key->q) || !inOpenRange(s, &key->q)) return 4;
    scoped_bignum h, w, u1, u2, a, b, v;
    if (pka_load_number(h, digest, digestLen) || bignum_mod(h, h, &key->q)) return 3;
    if (bignum_mod_inverse(w, s, &key->q)) return 4;
    // Dividing h and r by s makes g^u1 * y^u2 equal g^k for a genuine signature. For p = 23, q =
    // 11, g = 4, y = 18, h = 6, r = 1 and s = 4, w is 3, u1 is 7 and u2 is 3; the product is 8 *
    // 13 mod 23 = 12, which reduces to 1, matching r.
    if (bignum_mod_mul(u1, h, w, &key->q) || bignum_mod_mul(u2, r, w, &key->q)) return 3;
    if (bignum_modexp(a, &key->g, u1, &key->p, 0) || bignum_modexp(b, &key->y, u2, &key->p, 0)) return 3;
    if (bignum_mod_mul(v, a, b, &key->p) || bignum_mod(v, v, &key->q)) return 3;
    return bignum_compare(v, r) == 0 ? 0 : 4;
}

}  // namespace

// The record must not be null, because its p is read at once for the key size.
cPublicDSA::cPublicDSA(dsa_key* record) {
    algorithm = pkaDsa;
    key = record;
    keyBytes = groupBytes(record);
}

cPublicDSA::~cPublicDSA() {
    dsa_key_free(static_cast<dsa_key*>(key));
    key = nullptr;
    algorithm = 0;
}

int cPublicDSA::verify(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) {
    const dsa_key* record = recordOf(key, kDsaPublicKind);
    if (!record) return 4;
    scoped_bignum r, s;
    size_t position = 0;
    if (!sig || sigLen < 0 || !bignum_read_mpi(r, sig, static_cast<size_t>(sigLen), &position) ||
        !bignum_read_mpi(s, sig, static_cast<size_t>(sigLen), &position))
        return 3;
    return dsa_verify_core(record, digest, digestLen, r, s) ? 32 : 0;
}

int cPublicDSA::verifyEncoded(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) {
    const dsa_key* record = recordOf(key, kDsaPublicKind);
    if (!record) return 4;
    if (!sig || sigLen < 0) return 32;
    asn1_element outer;
    if (asn1_parse_element(&outer, sig, static_cast<size_t>(sigLen), nullptr, nullptr, -1)) return 32;
    scoped_bignum r, s;
    size_t position = 0;
    // The two INTEGERs have to fill the outer element exactly; left-over content is refused.
    if (!bignum_from_der_integer(r, outer.content, outer.length, &position) ||
        !bignum_from_der_integer(s, outer.content, outer.length, &position) || position != outer.length)
        return 32;
    return dsa_verify_core(record, digest, digestLen, r, s) ? 32 : 0;
}

int cPublicDSA::exportKeyDer(uint8_t* out, int32_t* outLen) {
    return dsa_export_der(static_cast<dsa_key*>(key), out, outLen);
}

cPrivateDSA::cPrivateDSA(dsa_key* record) {
    algorithm = pkaDsa;
    key = record;
    keyBytes = groupBytes(record);
}

cPrivateDSA::~cPrivateDSA() {
    dsa_key_free(static_cast<dsa_key*>(key));
    key = nullptr;
    algorithm = 0;
}

int cPrivateDSA::sign(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    const dsa_key* record = recordOf(key, kDsaPrivateKind);
    if (!record) return 4;
    // An upper bound from the size of p: two numbers, each with a 2-byte MPI length. For a
    // 1024-bit p it is 260, while the length stored at the end is the one actually written.
    const int32_t needed = 2 * keyBytes + 4;
    if (*outLen < needed) {
        *outLen = needed;
        return 1;
    }
    scoped_bignum r, s;
    const int rc = dsa_sign_core(record, in, inLen, r, s);
    if (rc) return 30;
    size_t position = 0;
    if (!bignum_write_mpi(out, static_cast<size_t>(*outLen), &position, r) ||
        !bignum_write_mpi(out, static_cast<size_t>(*outLen), &position, s))
        return 30;
    *outLen = static_cast<int32_t>(position);
    return 0;
}

int cPrivateDSA::signEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    const dsa_key* record = recordOf(key, kDsaPrivateKind);
    if (!record) return 4;
    // Both INTEGERs take the width of q, so the size never depends on r and s.
    const size_t width = static_cast<size_t>(bignum_bit_length(&record->q)) / 8 + 1;
    // For a 160-bit q the width is 21, each INTEGER takes 23 bytes and the whole sequence 48.
    const size_t integerSize = der_out::element(width);
    const size_t total = der_out::element(2 * integerSize);
    if (total > INT32_MAX) return 8;
    if (*outLen < static_cast<int32_t>(total)) {
        *outLen = static_cast<int32_t>(total);
        return 1;
    }
    scoped_bignum r, s;
    const int rc = dsa_sign_core(record, in, inLen, r, s);
    if (rc) return rc;
    // The writer's limit is the computed total, not the caller's capacity, so the position check
    // below confirms that the fixed-width layout came out exactly.
    der_out w{out, total};
    w.tag(0x30, 2 * integerSize);
    if (!w.ok) return 8;
    w.number(r, width);
    w.number(s, width);
    if (!w.ok || w.position != total) return 3;
    *outLen = static_cast<int32_t>(total);
    return 0;
}

int cPrivateDSA::exportKeyDer(uint8_t* out, int32_t* outLen) {
    return dsa_export_der(static_cast<dsa_key*>(key), out, outLen);
}

int cPrivateDSA::derivePublicKey(cPKA** out) {
    *out = nullptr;
    dsa_key* derived = nullptr;
    const int rc = dsa_derive_public(&derived, static_cast<dsa_key*>(key));
    if (rc) return rc == 2 ? 31 : rc;
    *out = new (std::nothrow) cPublicDSA(derived);
    // Until a cPublicDSA takes it over, the derived record belongs to this method and has to be
    // freed here.
    if (!*out) {
        dsa_key_free(derived);
        return 31;
    }
    return 0;
}
