/*
 * Checks public-key encrypted session-key packet bodies and converts between a session key and the
 * PKCS #1 block that carries it. Encoding writes the engine's own order, checksum before key;
 * decoding tries that order first, then the key followed by the sum of its octets. Parsed pointers
 * lead into the caller's body or block, which must stay alive while they are used.
 */
#include "engine/crypto/pgp/pgp_session_key.h"

#include "engine/crypto/ciphers/random_fill.h"
#include "engine/crypto/pgp/pgp_keys.h"

namespace {

// MPIs per public-key algorithm: one for the RSA ids, two for the Elgamal ids, 0 for an id not
// handled.
int pkeskMpiCount(uint8_t algorithm) {
    switch (algorithm) {
        case 1:
        case 2:
        case 3:
            return 1;
        case 16:
        case 20:
            return 2;
        default:
            return 0;
    }
}

uint16_t keyOctetSum(const uint8_t* key, int32_t length) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; ++i) sum += key[i];
    return static_cast<uint16_t>(sum);
}

}  // namespace

int pgp_check_pkesk(const uint8_t* body, int32_t length, int32_t* mpiLength) {
    // Octet 0 is the version, 1 to 8 the key id, 9 the algorithm, and the MPIs start at 10.
    if (!body || length < 12) return pgpTruncated;
    if (body[0] != 2 && body[0] != 3) return pgpBadVersion;
    const int count = pkeskMpiCount(body[9]);
    if (count == 0) return pgpUnsupported;
    if (length == 12) return pgpMalformedKey;
    const int32_t area = pgp_mpi_area_length(body + 10, length - 10, count);
    if (area <= 0) return pgpMalformedKey;
    *mpiLength = area;
    return pgpOk;
}

int pgp_parse_pkesk_packet(const uint8_t** keyId, uint8_t* algorithm, const uint8_t** mpis, int32_t* mpiLength,
                           const uint8_t* body, int32_t length) {
    const int rc = pgp_check_pkesk(body, length, mpiLength);
    if (rc) return rc;
    *keyId = body + 1;
    *algorithm = body[9];
    *mpis = body + 10;
    return pgpOk;
}

uint16_t pgp_session_key_checksum(const uint8_t* key, int32_t length) {
    uint32_t sum = 0;
    // Key 01 02 03 gives 0x0102 + 0x0300 = 0x0402, where keyOctetSum gives 6.
    for (int32_t i = 0; i < length; i += 2) sum += (uint32_t{key[i]} << 8) | (i + 1 < length ? key[i + 1] : 0);
    return static_cast<uint16_t>(sum);
}

int pgp_encode_session_key(uint8_t* block, int32_t blockLength, uint8_t algorithm, const uint8_t* key,
                           int32_t keyLength) {
    // Ten octets go to 00 02, the minimum padding and the closing 00, three to algorithm and
    // checksum; 64-bit sums keep large lengths from overflowing.
    if (keyLength < 0 || int64_t{keyLength} + 3 > int64_t{blockLength} - 10) return pgpDataTooLong;
    // A 16-byte key in a 128-byte block leaves 106 padding bytes, so the closing zero stands at
    // offset 108.
    const int32_t padding = blockLength - keyLength - 6;
    block[0] = 0x00;
    block[1] = 0x02;
    random_fill(block + 2, padding);
    // A zero inside the padding would end it early for the decoder.
    for (int32_t i = 0; i < padding; ++i)
        if (block[2 + i] == 0) block[2 + i] = 0x01;
    uint8_t* message = block + 2 + padding;
    const uint16_t checksum = pgp_session_key_checksum(key, keyLength);
    message[0] = 0x00;
    message[1] = algorithm;
    message[2] = static_cast<uint8_t>(checksum >> 8);
    message[3] = static_cast<uint8_t>(checksum);
    for (int32_t i = 0; i < keyLength; ++i) message[4 + i] = key[i];
    return pgpOk;
}

int pgp_decode_session_key(const uint8_t** key, int32_t* keyLength, uint8_t* algorithm, const uint8_t* block,
                           int32_t blockLength) {
    if (!block || blockLength < 3 || block[0] != 0 || block[1] > 2) return pgpBadBlock;
    const uint8_t type = block[1];
    // Type 2 ends its padding at the first zero; types 0 and 1 carry a run of one filler.
    const bool ffRun = type == 0 || (type == 1 && block[2] == 0xFF);
    const uint8_t filler = ffRun ? 0xFF : 0x00;
    const uint8_t separator = ffRun ? 0x00 : 0xFF;
    int32_t at = -1;
    for (int32_t i = 2; i < blockLength; ++i) {
        if (type == 2 ? block[i] == 0 : block[i] == separator) {
            at = i;
            break;
        }
        if (type != 2 && block[i] != filler) return pgpBadBlock;
    }
    // A separator in the last byte leaves no message: a malformed block.
    if (at < 0 || blockLength - at - 1 < 3) return pgpBadBlock;

    const uint8_t* message = block + at + 1;
    const int32_t messageLength = blockLength - at - 1;
    *algorithm = message[0];
    *keyLength = messageLength - 3;
    // Algorithm and key length are already stored here, before a checksum has matched; *key is set
    // only on success.
    const uint16_t stored = static_cast<uint16_t>((message[1] << 8) | message[2]);
    if (stored == pgp_session_key_checksum(message + 3, *keyLength)) {
        *key = message + 3;
        return pgpOk;
    }
    // In the other order the key follows the algorithm directly: with a 16-byte key the message
    // has 19 bytes, the key at 1 and the sum at 17.
    const uint16_t trailing = static_cast<uint16_t>((block[blockLength - 2] << 8) | block[blockLength - 1]);
    if (trailing == keyOctetSum(message + 1, *keyLength)) {
        *key = message + 1;
        return pgpOk;
    }
    return pgpBadBlock;
}
