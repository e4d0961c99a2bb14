/*
 * Turns a run of session-key packets into readable lines and, for recipients the host knows, into
 * DER octet strings of their identifiers. describeKeyBlock steps through the packets and picks a
 * describing function by tag. Both outputs are optional and are appended to, so what was gathered
 * before a failure stays in them.
 */
#include <cstdio>
#include <cstring>

#include "engine/archive/archive_keys.h"
#include "engine/archive/recipient_key.h"
#include "engine/archive/tva_key.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/ciphers/symalg_registry.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/pgp/pgp_keys.h"
#include "engine/crypto/pgp/pgp_packet.h"
#include "engine/crypto/pgp/pgp_s2k.h"

namespace {
// Both arguments are passed in fixed order, so a format must take the string before the number.
// Results over 159 characters are cut.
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
    // Returning here leaves the heading in text, and describeKeyBlock still appends that part of
    // the line.
    if (length <= 2 || pgp_parse_s2k(&s2k, body + 2, length - 2) == 0) return pgpBadS2k;
    uint8_t algorithm = body[1];
    text +=
        format("Algorithm %s %lld bits", symalg_variant_name(algorithm), 8ll * symalg_key_length(algorithm, nullptr));
    if (length > 3) {
        // Bit 2 marks the iterated form, as in OpenPGP type 3, whose count is the number of bytes
        // hashed. Types 0 and 1 show 1.
        long long count = (s2k.type & 2) ? pgp_s2k_count_bytes(s2k.count) : 1;
        text += format(", Hash - %s, Iteration count %lld", pgp_GetHashName(s2k.hash), count);
    }
    text += "\t  \n";
    return pgpOk;
}

// An 8-byte key id becomes 04 08 and the eight bytes, 10 in total.
void appendOctetString(std::string& der, const uint8_t* bytes, uint32_t n) {
    uint8_t head[8];
    uint32_t h = asn1_write_tag_length(n, 0x04, head);
    der.append(reinterpret_cast<char*>(head), h);
    der.append(reinterpret_cast<const char*>(bytes), n);
}

// "Encrypted by Public Key": the holder of the recipient's key and its
// algorithm when the host knows the key, and the identifier it is known by
// (the key id, or the fingerprint when the key id does not find it).
int describePublicKeyPacket(iUserQuery* query, const uint8_t* body, int32_t length, std::string* text,
                            std::string* identifiers) {
    const uint8_t* keyId = nullptr;
    std::optional<std::vector<uint8_t>> fingerprint;
    if (!parsePublicKeyPacket(body, length, &fingerprint, &keyId)) return pgpBadBlock;
    cSecureBytes keyData;
    int form = 0;
    std::string holder;
    const uint8_t* identifier = keyId;
    int32_t identifierLength = 8;
    bool known = query && query->findKey(keyId, 8, false, keyData, form, holder) != 0;
    // The key id is tried first. When it fails and the packet has a fingerprint, identifier moves
    // to that and stays there even if the second lookup fails, so the text then shows the
    // fingerprint.
    if (!known && fingerprint) {
        identifier = fingerprint->data();
        identifierLength = static_cast<int32_t>(fingerprint->size());
        known = query && query->findKey(identifier, identifierLength, false, keyData, form, holder) != 0;
    }
    if (text) {
        *text += "Encrypted by Public Key\t";
        *text += known && !holder.empty() ? holder : "<Unknown>";
        RecipientKey recipient;
        // A key that does not load just leaves out the algorithm; the line is still completed.
        if (known && keyData.length() > 0 && loadRecipientKey(recipient, keyData.data(), keyData.length(), 0) == 0) {
            *text += " - ";
            *text += format("Algorithm %s %lld bits", pka_algorithm_name(pka_algorithm_id(recipient.key)),
                            8ll * recipient.key->getKeyBytes());
        }
        // Two digits a byte and a terminator: 8 bytes need 17 characters. Appending through c_str
        // drops the terminator again.
        std::string hex(2 * static_cast<size_t>(identifierLength) + 1, '\0');
        hex_format_bytes(hex.data(), hex.size(), identifier, identifierLength, 0);
        *text += "\t";
        *text += hex.c_str();
        *text += "\n";
    }
    // Unknown recipients are left out of the identifiers, though their text line is written.
    if (known && identifiers) appendOctetString(*identifiers, identifier, static_cast<uint32_t>(identifierLength));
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
        // Moves at behind the packet, which is what ends the loop; an empty block returns success
        // with nothing added.
        if ((rc = pgp_next_packet(&tag, &body, &bodyLength, block, length, &at)) != pgpOk) return rc;
        if (tag == pgpTagSkesk) {
            // Built even without a text output, so that the packet is still checked.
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
