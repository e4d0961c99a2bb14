/*
 * Serialises key records as OpenPGP MPIs, as DER SubjectPublicKeyInfo or PrivateKeyInfo, and as an
 * SSH public key blob. Each export works out its exact size first, passes it through reserve, and
 * writes once the caller's capacity has proved large enough. The DER exports describe their key in
 * a KeyLayout and share writeKeyInfo, while the MPI exports share writeMpis. A caller can pass a
 * capacity of 0 to learn the size, get 1 back, and call again with a buffer of that size.
 */
#include <cstring>
#include <initializer_list>

#include "engine/crypto/pka/der_out.h"
#include "engine/crypto/pka/pka_records.h"

namespace {

constexpr uint8_t kDerNull[] = {0x05, 0x00};

// The capacity convention of the exports: the full size is stored in every case.
bool reserve(int32_t* outLen, size_t size, int* rc) {
    // The capacity must be read before the size replaces it, as *outLen carries both. With *outLen
    // 100 and size 279 the caller gets 279 and code 1; a size above INT32_MAX gives 3 and leaves
    // *outLen unchanged.
    const int32_t old = *outLen;
    if (size > INT32_MAX) {
        *rc = 3;
        return false;
    }
    *outLen = static_cast<int32_t>(size);
    if (old < static_cast<int32_t>(size)) {
        *rc = 1;
        return false;
    }
    return true;
}

size_t mpiSize(std::initializer_list<const bignum*> numbers) {
    size_t size = 0;
    for (const bignum* n : numbers) size += bignum_mpi_size(n);
    return size;
}

int writeMpis(uint8_t* out, int32_t* outLen, std::initializer_list<const bignum*> numbers) {
    int rc = 0;
    if (!reserve(outLen, mpiSize(numbers), &rc)) return rc;
    // By now reserve has set *outLen to the exact total, which serves as the write limit below.
    if (!out) return 3;
    size_t position = 0;
    for (const bignum* n : numbers)
        if (!bignum_write_mpi(out, static_cast<size_t>(*outLen), &position, n)) return 3;
    return 0;
}

size_t integersSize(std::initializer_list<const bignum*> numbers) {
    size_t size = 0;
    for (const bignum* n : numbers) size += der_out::integer(n);
    return size;
}

void writeIntegers(der_out& w, std::initializer_list<const bignum*> numbers) {
    for (const bignum* n : numbers) w.number(n);
}

// SEQUENCE { SEQUENCE { oid, params }, BIT STRING { key } } or, private,
// SEQUENCE { INTEGER 0, SEQUENCE { oid, params }, OCTET STRING { key } }.
// params and key are SEQUENCEs of INTEGERs (params may be the NULL element,
// key may be a single INTEGER).
struct KeyLayout {
    // Written without a tag call, so the array must hold the whole OBJECT IDENTIFIER element, tag
    // and length included.
    const uint8_t* oid;
    size_t oidSize;
    bool paramsNull;
    // The lists do not own their numbers or arrays, so a layout is built inside the call
    // expression and must not be kept.
    std::initializer_list<const bignum*> params;
    bool keyIsSequence;
    std::initializer_list<const bignum*> key;
};

int writeKeyInfo(const KeyLayout& layout, bool privateForm, uint8_t* out, int32_t* outLen, int failure) {
    // DER puts each length before its content, so the sizes are built from the innermost element
    // outwards. For keyContent 100 in a public RSA key, the SEQUENCE takes 102 bytes and the BIT
    // STRING content 103, the extra byte being the unused-bits octet.
    const size_t paramsContent = integersSize(layout.params);
    const size_t paramsSize = layout.paramsNull ? sizeof(kDerNull) : der_out::element(paramsContent);
    const size_t algContent = layout.oidSize + paramsSize;
    const size_t keyContent = integersSize(layout.key);
    const size_t keyEncoded = layout.keyIsSequence ? der_out::element(keyContent) : keyContent;
    const size_t wrapperContent = keyEncoded + (privateForm ? 0 : 1);
    const size_t outerContent = (privateForm ? 3 : 0) + der_out::element(algContent) + der_out::element(wrapperContent);
    const size_t total = der_out::element(outerContent);

    int rc = 0;
    if (!reserve(outLen, total, &rc)) return rc == 1 ? 1 : failure;
    der_out w{out, total};
    w.tag(0x30, outerContent);
    if (privateForm) {
        static constexpr uint8_t kVersion0[] = {0x02, 0x01, 0x00};
        w.bytes(kVersion0, sizeof(kVersion0));
    }
    w.tag(0x30, algContent);
    w.bytes(layout.oid, layout.oidSize);
    if (layout.paramsNull) {
        w.bytes(kDerNull, sizeof(kDerNull));
    } else {
        w.tag(0x30, paramsContent);
        writeIntegers(w, layout.params);
    }
    if (privateForm) {
        w.tag(0x04, wrapperContent);
    } else {
        static constexpr uint8_t kNoUnusedBits = 0;
        w.tag(0x03, wrapperContent);
        w.bytes(&kNoUnusedBits, 1);
    }
    if (layout.keyIsSequence) w.tag(0x30, keyContent);
    writeIntegers(w, layout.key);
    // Catches any disagreement between the size calculation and the bytes really written.
    return w.ok && w.position == total ? 0 : failure;
}

}  // namespace

int rsa_public_export_mpis(const rsa_public_key* key, uint8_t* out, int32_t* outLen) {
    return writeMpis(out, outLen, {&key->n, &key->e});
}

// qinv fits as u without recalculation: u is the inverse of OpenPGP's p modulo its q, which is our
// q modulo our p.
int rsa_private_export_mpis(const rsa_private_key* key, uint8_t* out, int32_t* outLen) {
    // OpenPGP order d, p, q, u with p the smaller prime: our q, p and qinv.
    return writeMpis(out, outLen, {&key->d, &key->q, &key->p, &key->qinv});
}

int rsa_public_export_der(const rsa_public_key* key, uint8_t* out, int32_t* outLen) {
    return writeKeyInfo({kOidRsaEncryption, sizeof(kOidRsaEncryption), true, {}, true, {&key->n, &key->e}}, false, out,
                        outLen, 3);
}

int rsa_private_export_der(const rsa_private_key* key, uint8_t* out, int32_t* outLen) {
    // This is the version INTEGER inside the RSA key SEQUENCE; writeKeyInfo writes the outer
    // PrivateKeyInfo version separately.
    static const bignum zero{};
    return writeKeyInfo({kOidRsaEncryption,
                         sizeof(kOidRsaEncryption),
                         true,
                         {},
                         true,
                         {&zero, &key->n, &key->e, &key->d, &key->p, &key->q, &key->dp, &key->dq, &key->qinv}},
                        true, out, outLen, 3);
}

int dsa_export_der(const dsa_key* key, uint8_t* out, int32_t* outLen) {
    if (!key || (key->kind != kDsaPublicKind && key->kind != kDsaPrivateKind)) return 8;
    const bool isPrivate = key->kind == kDsaPrivateKind;
    return writeKeyInfo(
        {kOidDsa, sizeof(kOidDsa), false, {&key->p, &key->q, &key->g}, false, {isPrivate ? &key->x : &key->y}},
        isPrivate, out, outLen, 8);
}

int elgamal_export_der(const elgamal_key* key, uint8_t* out, int32_t* outLen) {
    if (!key || (key->kind != kElgamalPublicKind && key->kind != kElgamalPrivateKind)) return 8;
    const bool isPrivate = key->kind == kElgamalPrivateKind;
    // The parameter order is p, g, q here but p, q, g for DSA, and the readers expect the same
    // orders.
    return writeKeyInfo({kOidDhPublicNumber,
                         sizeof(kOidDhPublicNumber),
                         false,
                         {&key->p, &key->g, &key->q},
                         false,
                         {isPrivate ? &key->x : &key->y}},
                        isPrivate, out, outLen, 8);
}

int rsa_public_export_ssh(const rsa_public_key* key, uint8_t* out, int32_t* outLen) {
    static constexpr char kName[] = "ssh-rsa";
    // Adding 8 instead of 7 leaves room for the zero byte that keeps an SSH mpint positive. A
    // 17-bit e takes 3 bytes, a 2048-bit n takes 257.
    const size_t eBytes = (static_cast<size_t>(bignum_bit_length(&key->e)) + 8) / 8;
    const size_t nBytes = (static_cast<size_t>(bignum_bit_length(&key->n)) + 8) / 8;
    int rc = 0;
    // 19 is three 4-byte length fields plus the 7 name characters.
    if (!reserve(outLen, 19 + eBytes + nBytes, &rc)) return rc;
    if (!out) return 3;
    size_t position = 0;
    auto putLength = [&](size_t n) {
        for (int shift = 24; shift >= 0; shift -= 8) out[position++] = static_cast<uint8_t>(n >> shift);
    };
    putLength(7);
    std::memcpy(out + position, kName, 7);
    position += 7;
    putLength(eBytes);
    bignum_to_bytes(out + position, eBytes, &key->e);
    position += eBytes;
    putLength(nBytes);
    bignum_to_bytes(out + position, nBytes, &key->n);
    return 0;
}
