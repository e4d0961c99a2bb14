#pragma once

#include <cstdint>

#include "engine/crypto/pgp/pgp_result.h"

// OpenPGP packet tags the engine reads and writes.
enum PgpTag : uint8_t {
    pgpTagPkesk = 1,
    pgpTagSignature = 2,
    pgpTagSkesk = 3,
    pgpTagSecretKey = 5,
    pgpTagPublicKey = 6,
    pgpTagSecretSubkey = 7,
    pgpTagUserId = 13,
    pgpTagPublicSubkey = 14,
    pgpTagUserAttribute = 17,
};

// Reads one header. With *partial set on entry, data starts with the length
// octets of the next chunk of a partial-length body. An old-format packet of
// indeterminate length answers header 1 and body -1.
int pgp_read_packet_header(uint8_t* tag, int32_t* headerLength, int32_t* bodyLength, uint8_t* partial,
                           const uint8_t* data, int32_t length);

// Writes a header and the body behind it (capacity convention; the body is not
// copied when it already lies right behind the header). Tag 0 writes only the
// length of a continuation chunk; old format writes an indeterminate length.
int pgp_write_packet_header(uint8_t* buffer, int32_t* capacity, uint8_t tag, const uint8_t* body, int32_t bodyLength,
                            int partial, int oldFormat);

// The packet at *offset (null offset: 0); the offset advances past it.
int pgp_next_packet(uint8_t* tag, const uint8_t** body, int32_t* bodyLength, const uint8_t* data, int32_t length,
                    int32_t* offset);

// As pgp_next_packet, for walks over a whole sequence: an indeterminate
// length runs to the end of the data and the offset moves there, so a walk
// always advances and ends.
int pgp_next_packet_in_sequence(uint8_t* tag, const uint8_t** body, int32_t* bodyLength, const uint8_t* data,
                                int32_t length, int32_t* offset);

// Walks a packet sequence and hands each packet that passes the tag filters
// to onPacket: all packets when filter 1 is 0, else those whose tag equals
// filter 1, or filter 2 or 3 where those are non-zero.
class cPacket {
public:
    cPacket() = default;
    cPacket(const cPacket&) = delete;
    cPacket& operator=(const cPacket&) = delete;
    virtual ~cPacket() = default;
    // Non-zero ends the walk with that code.
    virtual int onPacket() = 0;

    int parse(const uint8_t* data, int32_t length);

    uint8_t tag = 0;
    const uint8_t* body = nullptr;
    int32_t bodyLength = 0;
    int32_t headerLength = 0;
    uint8_t partial = 0;
    int32_t filter1 = 0, filter2 = 0, filter3 = 0;
    uint8_t stop = 0;
    uint8_t found = 0;
};
