#include <cstdio>
#include <cstring>

#include "engine/archive/archive_keys.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_s2k.h"

namespace {
std::string format(const char* fmt, const char* text, long long value) {
    char line[160];
    std::snprintf(line, sizeof line, fmt, text ? text : "", value);
    return line;
}

// "Encrypted by Password" and the packet's algorithm and key derivation.
int describePasswordPacket(const uint8_t* body, int32_t length, std::string& text) {
    if (length < 2 || body[0] != 4) {
        text += "Invalid packet!";
        return pgpBadBlock;
    }
    text += "Encrypted by Password\t";
    pgp_s2k s2k{};
    if (length <= 2 || pgp_parse_s2k(&s2k, body + 2, length - 2) == 0) return pgpBadS2k;
    uint8_t algorithm = body[1];
    text +=
        format("Algorithm %s %lld bits", symalg_variant_name(algorithm), 8ll * symalg_key_length(algorithm, nullptr));
    if (length > 3) {
        long long count = (s2k.type & 2) ? pgp_s2k_count_bytes(s2k.count) : 1;
        text += format(", Hash - %s, Iteration count %lld", pgp_GetHashName(s2k.hash), count);
    }
    text += "\t  \n";
    return pgpOk;
}

void appendOctetString(std::string& der, const uint8_t* bytes, uint32_t n) {
    uint8_t head[8];
    uint32_t h = asn1_write_tag_length(n, 0x04, head);
    der.append(reinterpret_cast<char*>(head), h);
    der.append(reinterpret_cast<const char*>(bytes), n);
}

// "Encrypted by Public Key": the recipient's key id, listed when the host
// knows the key.
int describePublicKeyPacket(iUserQuery* query, const uint8_t* body, int32_t length, std::string* text,
                            std::string* identifiers) {
    if (length < 10) return pgpBadBlock;
    const uint8_t* keyId = body + 1;
    cSecureBytes keyData;
    int form = 0;
    bool known = query && query->findKey(keyId, 8, false, keyData, form) != 0;
    if (text) {
        char hex[17];
        hex_format_bytes(hex, sizeof hex, keyId, 8, 0);
        *text += "Encrypted by Public Key\t";
        *text += "<Unknown>";
        *text += "\t";
        *text += hex;
        *text += "\n";
    }
    if (known && identifiers) appendOctetString(*identifiers, keyId, 8);
    return pgpOk;
}
}  // namespace

int describeKeyBlock(iUserQuery* query, const uint8_t* block, int32_t length, std::string* text,
                     std::string* identifiers) {
    int rc = pgpOk;
    int32_t at = 0;
    while (at < length) {
        uint8_t tag = 0;
        const uint8_t* body = nullptr;
        int32_t bodyLength = 0;
        if ((rc = pgp_next_packet(&tag, &body, &bodyLength, block, length, &at)) != pgpOk) return rc;
        if (tag == pgpTagSkesk) {
            std::string line;
            rc = describePasswordPacket(body, bodyLength, line);
            if (text) *text += line;
        } else if (tag == pgpTagPkesk) {
            rc = describePublicKeyPacket(query, body, bodyLength, text, identifiers);
        } else {
            return pgpBadBlock;
        }
    }
    return rc;
}
