/*
 * Runs RSA on whole key-sized blocks and carries the numbers as raw bytes, as an MPI with its
 * two-byte prefix, or inside a DER OCTET STRING. The classes check lengths and pass their record
 * to rsa_public_op or rsa_private_op, which read the input as a number, exponentiate and write the
 * result. Verification recovers the block and compares its encoding with the digest. Of the
 * methods here only signEncoded adds padding, and the decrypting ones return the block with its
 * padding still on. An output buffer that is too small yields 1 with the needed size in *outLen.
 */
#include <cstring>
#include <new>

#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/pka/der_out.h"
#include "engine/crypto/pka/pka.h"
#include "engine/crypto/pka/pka_math.h"
#include "engine/crypto/pka/pkcs1.h"

namespace {

// Rounds up so that a partial top byte counts: 1025 bits take 129 bytes, 2048 bits take 256.
int32_t keyBytesOf(int32_t bits) { return (bits + 7) / 8; }

// The input as a number: k raw bytes, or one MPI within at most k + 2 bytes.
int readInput(bignum* x, const uint8_t* in, int32_t inLen, int32_t k, bool mpiIn) {
    if (!in || inLen < 0) return 3;
    // Raw input longer than k is accepted and only its first k bytes are read; methods that need
    // an exact length check it before coming here.
    if (!mpiIn) return inLen < k ? 3 : pka_load_number(x, in, k);
    const size_t available = static_cast<size_t>(inLen < k + 2 ? inLen : k + 2);
    return bignum_from_mpi(x, in, available) ? 0 : 3;
}

int writeOutput(uint8_t* out, int32_t k, const bignum* m, bool mpiOut) {
    if (!mpiOut) {
        bignum_to_bytes(out, static_cast<size_t>(k), m);
        return 0;
    }
    return bignum_to_mpi(out, static_cast<size_t>(k) + 2, m) ? 0 : 3;
}

// Computes x^e mod n. Gives 3 on failure and 6 for a refused small input; with 6 the result has
// already been written to out, so callers must go by the code and not by the buffer.
int rsa_public_op(const rsa_public_key* key, const uint8_t* in, int32_t inLen, uint8_t* out, bool mpiIn, bool mpiOut) {
    const int32_t k = keyBytesOf(key->bits);
    scoped_bignum x, m;
    if (readInput(x, in, inLen, k, mpiIn)) return 3;
    // Measured before the reduction overwrites x, as the last check is about the size of the input
    // itself. With a 2048-bit key the limit is 2 * (256 / 3) = 170 bytes: under exponent 3 a
    // 169-byte number gives 6 and a 170-byte one passes.
    const int32_t inputBytes = (bignum_bit_length(x) + 7) / 8;
    if (bignum_mod(x, x, &key->n) || bignum_modexp(m, x, &key->e, &key->n, 0)) return 3;
    if (writeOutput(out, k, m, mpiOut)) return 3;
    // Short inputs under a small exponent may be recoverable by a cube root.
    if (bignum_compare_word(&key->e, 4097) < 0 && inputBytes < 2 * (k / 3)) return 6;
    return 0;
}

// Uses the Chinese remainder theorem: one exponentiation per prime, then m = m2 + q * ((m1 - m2) *
// qinv mod p). With p = 11, q = 3 and qinv = 4, the halves m1 = 0 and m2 = 2 give 0 + 11 - 2 = 9,
// then 9 * 4 mod 11 = 3, and 3 * 3 + 2 = 11.
int rsa_private_op(const rsa_private_key* key, const uint8_t* in, int32_t inLen, uint8_t* out, bool mpiIn,
                   bool mpiOut) {
    const int32_t k = keyBytesOf(key->bits);
    scoped_bignum c, cp, m1, m2, h, m;
    if (readInput(c, in, inLen, k, mpiIn)) return 3;
    if (bignum_mod(cp, c, &key->p) || bignum_modexp(m1, cp, &key->dp, &key->p, 0)) return 3;
    if (bignum_mod(cp, c, &key->q) || bignum_modexp(m2, cp, &key->dq, &key->q, 0)) return 3;
    if (bignum_compare(m1, m2) < 0 && bignum_add(m1, m1, &key->p)) return 3;
    if (bignum_sub(h, m1, m2) || bignum_mod(h, h, &key->p) || bignum_mod_mul(h, h, &key->qinv, &key->p)) return 3;
    if (bignum_mul(m, h, &key->q) || bignum_add(m, m, m2)) return 3;
    return writeOutput(out, k, m, mpiOut);
}

// DigestInfo prefixes (RFC 8017, section 9.2) of the hashes a signature may name.
struct DigestInfoPrefix {
    uint8_t length;
    // The last byte in use is the length of the digest that follows; encodingMatches pairs a
    // digest with its prefix by it.
    uint8_t bytes[19];
};
constexpr DigestInfoPrefix kDigestInfoPrefixes[] = {
    {18, {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14}},
    {19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04,
      0x1c}},
    {19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
      0x20}},
    {19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x30}},
    {19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
      0x40}},
};

// The whole type-1 block must be 00 01, at least eight FF, 00, then either the
// digest as given or the DigestInfo of a known hash of the digest's length.
bool encodingMatches(const uint8_t* block, int32_t k, const uint8_t* digest, int32_t digestLen) {
    if (k < 11 || block[0] != 0x00 || block[1] != 0x01) return false;
    int32_t i = 2;
    while (i < k && block[i] == 0xFF) ++i;
    if (i - 2 < 8 || i >= k || block[i] != 0x00) return false;
    const uint8_t* data = block + i + 1;
    // With k = 256 and a 32-byte digest behind a 19-byte prefix, the separator sits at i = 204 and
    // 256 - 204 - 1 = 51 bytes remain.
    const int32_t dataLen = k - i - 1;
    if (dataLen == digestLen) return std::memcmp(data, digest, static_cast<size_t>(digestLen)) == 0;
    for (const DigestInfoPrefix& prefix : kDigestInfoPrefixes) {
        // The lengths must add up exactly, so nothing can stand behind the digest. Prefixes can
        // share a digest length, as the two ending in 0x14 do, so a mismatch moves on to the next
        // entry.
        if (prefix.bytes[prefix.length - 1] != digestLen || dataLen != prefix.length + digestLen) continue;
        if (std::memcmp(data, prefix.bytes, prefix.length) == 0 &&
            std::memcmp(data + prefix.length, digest, static_cast<size_t>(digestLen)) == 0)
            return true;
    }
    return false;
}

int rsa_verify_digest(const rsa_public_key* key, const uint8_t* sig, int32_t sigLen, bool mpiSig, const uint8_t* digest,
                      int32_t digestLen) {
    const int32_t k = keyBytesOf(key->bits);
    auto* block = static_cast<uint8_t*>(secure_alloc(static_cast<size_t>(k) + 2));
    if (!block) return 32;
    const bool good =
        rsa_public_op(key, sig, sigLen, block, mpiSig, false) == 0 && encodingMatches(block, k, digest, digestLen);
    secure_free(block);
    return good ? 0 : 32;
}

// A DER OCTET STRING, or a BIT STRING whose unused-bits octet is skipped.
int readOctetOrBitString(const uint8_t* in, int32_t inLen, const uint8_t** content, int32_t* length) {
    if (!in || inLen < 0) return 12;
    asn1_element element;
    int rc = asn1_parse_element(&element, in, static_cast<size_t>(inLen), nullptr, nullptr, 0x04);
    if (rc == 0) {
        *content = element.content;
        *length = static_cast<int32_t>(element.length);
        return 0;
    }
    // When neither form fits, the caller gets the code of the OCTET STRING attempt. An empty BIT
    // STRING has no unused-bits octet to skip and would give a length of -1, so it is refused as
    // well.
    if (asn1_parse_element(&element, in, static_cast<size_t>(inLen), nullptr, nullptr, 0x03) != 0 ||
        element.length == 0)
        return rc;
    *content = element.content + 1;
    *length = static_cast<int32_t>(element.length) - 1;
    return 0;
}

int readOctetString(const uint8_t* in, int32_t inLen, const uint8_t** content, int32_t* length) {
    if (!in || inLen < 0) return 12;
    asn1_element element;
    const int rc = asn1_parse_element(&element, in, static_cast<size_t>(inLen), nullptr, nullptr, 0x04);
    if (rc) return rc;
    *content = element.content;
    *length = static_cast<int32_t>(element.length);
    return 0;
}

// An OCTET STRING of k content bytes whose content an operation then fills.
template <typename Op>
int encodeOctetString(int32_t k, uint8_t* out, int32_t* outLen, Op op) {
    const size_t total = der_out::element(static_cast<size_t>(k));
    if (total > INT32_MAX) return 8;
    if (*outLen < static_cast<int32_t>(total)) {
        *outLen = static_cast<int32_t>(total);
        return 1;
    }
    // The header is written before op reads its input, so that input must not overlap the start of
    // out. After the tag, position is the length of the header, and op puts its k bytes right
    // behind it.
    der_out w{out, total};
    w.tag(0x04, static_cast<size_t>(k));
    if (!w.ok) return 8;
    *outLen = static_cast<int32_t>(total);
    return op(out + w.position);
}

}  // namespace

// Takes over the record, which the destructor frees. keyBytes is set once here, and the length
// checks of the methods rely on it.
cPublicRSA::cPublicRSA(rsa_public_key* record) {
    algorithm = pkaRsa;
    key = record;
    keyBytes = keyBytesOf(record->bits);
}

cPublicRSA::~cPublicRSA() {
    rsa_public_key_free(record());
    key = nullptr;
    algorithm = 0;
}

int cPublicRSA::encrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    const int32_t old = *outLen;
    *outLen = keyBytes + 2;
    if (old < keyBytes + 2) return 1;
    if (inLen != keyBytes) return 29;
    return rsa_public_op(record(), in, inLen, out, false, true) ? 30 : 0;
}

int cPublicRSA::encryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    if (inLen != keyBytes) return 29;
    return encodeOctetString(keyBytes, out, outLen, [&](uint8_t* content) {
        return rsa_public_op(record(), in, inLen, content, false, false) ? 32 : 0;
    });
}

int cPublicRSA::verify(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) {
    // Here 1 means that the signature is shorter than a full-width MPI; there is no output buffer
    // to enlarge.
    if (sigLen < keyBytes + 2) return 1;
    if (digestLen > keyBytes) return 29;
    return rsa_verify_digest(record(), sig, sigLen, true, digest, digestLen);
}

int cPublicRSA::verifyEncoded(const uint8_t* sig, int32_t sigLen, const uint8_t* digest, int32_t digestLen) {
    if (digestLen > keyBytes) return 29;
    const uint8_t* content = nullptr;
    int32_t length = 0;
    const int rc = readOctetOrBitString(sig, sigLen, &content, &length);
    if (rc) return rc;
    if (length != keyBytes) return 29;
    return rsa_verify_digest(record(), content, length, false, digest, digestLen);
}

int cPublicRSA::exportKey(uint8_t* out, int32_t* outLen) { return rsa_public_export_mpis(record(), out, outLen); }

int cPublicRSA::exportKeyDer(uint8_t* out, int32_t* outLen) { return rsa_public_export_der(record(), out, outLen); }

int cPublicRSA::exportSshKey(uint8_t* out, int32_t* outLen) { return rsa_public_export_ssh(record(), out, outLen); }

int cPublicRSA::publicDecryptEncoded(const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen) {
    const uint8_t* content = nullptr;
    int32_t length = 0;
    const int rc = readOctetString(in, inLen, &content, &length);
    if (rc) return rc;
    if (length != keyBytes) return 29;
    // The capacity is looked at only after the input has parsed, so asking for the size also takes
    // a well-formed input.
    const int32_t old = *outLen;
    *outLen = keyBytes;
    if (old < keyBytes) return 1;
    return rsa_public_op(record(), content, length, out, false, false);
}

int cPublicRSA::publicRecover(const uint8_t* in, int32_t inLen, uint8_t* out, int32_t* outLen) {
    if (inLen < keyBytes + 2) return 29;
    const int32_t old = *outLen;
    *outLen = keyBytes;
    if (old < keyBytes) return 1;
    return rsa_public_op(record(), in, inLen, out, true, false);
}

cPrivateRSA::cPrivateRSA(rsa_private_key* record) {
    algorithm = pkaRsa;
    key = record;
    keyBytes = keyBytesOf(record->bits);
}

cPrivateRSA::~cPrivateRSA() {
    rsa_private_key_free(record());
    key = nullptr;
    algorithm = 0;
}

int cPrivateRSA::encryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    if (inLen != keyBytes) return 29;
    return encodeOctetString(keyBytes, out, outLen, [&](uint8_t* content) {
        return rsa_private_op(record(), in, inLen, content, false, false) ? 32 : 0;
    });
}

int cPrivateRSA::decrypt(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    if (*outLen < keyBytes) {
        *outLen = keyBytes;
        return 1;
    }
    // An MPI may be shorter than k + 2 bytes, since it drops leading zero bytes, so only an upper
    // limit applies.
    if (inLen > keyBytes + 2) return 29;
    // The MPI output area is k + 2 bytes; the raw result needs only k.
    return rsa_private_op(record(), in, inLen, out, true, false) ? 30 : 0;
}

int cPrivateRSA::decryptEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    if (*outLen < keyBytes) {
        *outLen = keyBytes;
        return 1;
    }
    const uint8_t* content = nullptr;
    int32_t length = 0;
    const int rc = readOctetString(in, inLen, &content, &length);
    if (rc) return rc;
    if (length != keyBytes) return 29;
    return rsa_private_op(record(), content, length, out, false, false) ? 30 : 0;
}

int cPrivateRSA::sign(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    if (*outLen < keyBytes + 2) {
        *outLen = keyBytes + 2;
        return 1;
    }
    if (inLen != keyBytes) return 29;
    return rsa_private_op(record(), in, inLen, out, false, true) ? 32 : 0;
}

// Accepts a finished block or bare data. Input of keyBytes must already be a type 1 block and is
// used as it stands; shorter input is padded here. With keyBytes = 256, 51 bytes get 202 FF bytes,
// 245 is the longest data that fits, and 246 to 255 give 56.
int cPrivateRSA::signEncoded(uint8_t* out, int32_t* outLen, const uint8_t* in, int32_t inLen) {
    const size_t total = der_out::element(static_cast<size_t>(keyBytes));
    if (*outLen < static_cast<int32_t>(total)) {
        *outLen = static_cast<int32_t>(total);
        return 1;
    }
    if (inLen > keyBytes || inLen < 0) return 29;
    if (inLen == keyBytes) {
        const uint8_t* data = nullptr;
        int32_t dataLen = 0;
        // Called only to check the form of the block; the data position it finds is not used.
        const int rc = pkcs1_v15_unpad(0, in, inLen, &data, &dataLen);
        if (rc) return rc;
    }
    der_out w{out, total};
    w.tag(0x04, static_cast<size_t>(keyBytes));
    if (!w.ok) return 8;
    *outLen = static_cast<int32_t>(total);
    uint8_t* content = out + w.position;
    auto* block = static_cast<uint8_t*>(secure_alloc(static_cast<size_t>(keyBytes)));
    if (!block) return 32;
    int rc = 0;
    if (inLen == keyBytes)
        std::memcpy(block, in, static_cast<size_t>(keyBytes));
    else
        rc = pkcs1_v15_pad(0, block, keyBytes, in, inLen);
    if (rc == 0) rc = rsa_private_op(record(), block, keyBytes, content, false, false) ? 32 : 0;
    secure_free(block);
    return rc;
}

int cPrivateRSA::exportKey(uint8_t* out, int32_t* outLen) { return rsa_private_export_mpis(record(), out, outLen); }

int cPrivateRSA::exportKeyDer(uint8_t* out, int32_t* outLen) { return rsa_private_export_der(record(), out, outLen); }

int cPrivateRSA::derivePublicKey(cPKA** out) {
    *out = nullptr;
    rsa_public_key* derived = nullptr;
    if (rsa_derive_public(&derived, record())) return 31;
    *out = new (std::nothrow) cPublicRSA(derived);
    // The constructor does not run when the allocation fails, so the derived key still belongs to
    // this method and is freed here.
    if (!*out) {
        rsa_public_key_free(derived);
        return 31;
    }
    return 0;
}
