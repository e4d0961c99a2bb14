/*
 * Reads and writes OpenPGP packet headers and walks packet sequences. pgp_read_packet_header
 * decodes one header, old or new format, and checks that the body fits in the data. The
 * pgp_next_packet functions step through a buffer by an offset the caller keeps, while
 * cPacket::parse runs the whole loop itself and hands selected packets to onPacket. The partial
 * flag links the chunks of one packet: the reader sets it after a partial length and expects it
 * back for the next chunk.
 */
#include "engine/crypto/pgp/pgp_packet.h"

#include <cstring>

namespace {

// New-format length octets at data[0..available); header counts them.
int readNewLength(const uint8_t* data, int64_t available, int32_t* lengthOctets, int64_t* body, uint8_t* partial) {
    if (available < 1) return pgpTruncated;
    const uint8_t a = data[0];
    // Two octets cover 192 to 8383: 193 and 8 give 256 + 8 + 192 = 456. Five octets can give
    // values beyond int32_t, hence the 64-bit body. First octets 224 to 254 are partial lengths,
    // powers of two: 233 gives 1 << 9 = 512.
    if (a < 192) {
        *lengthOctets = 1;
        *body = a;
    } else if (a < 224) {
        if (available < 2) return pgpTruncated;
        *lengthOctets = 2;
        *body = ((int64_t{a} - 192) << 8) + data[1] + 192;
    } else if (a == 255) {
        if (available < 5) return pgpTruncated;
        *lengthOctets = 5;
        *body = (int64_t{data[1]} << 24) | (int64_t{data[2]} << 16) | (int64_t{data[3]} << 8) | data[4];
    } else {
        *lengthOctets = 1;
        *body = int64_t{1} << (a & 31);
        *partial = 1;
    }
    return pgpOk;
}

}  // namespace

// partial must be set on entry: 0 for a new packet, non-zero when data starts at the length octets
// of a further chunk, which has no tag octet. In that case *tag is left alone.
int pgp_read_packet_header(uint8_t* tag, int32_t* headerLength, int32_t* bodyLength, uint8_t* partial,
                           const uint8_t* data, int32_t length) {
    if (!data || length <= 0) return pgpEmptyInput;
    int32_t offset = 0;
    if (!*partial) {
        const uint8_t first = data[0];
        if (!(first & 0x80)) return pgpNotPacket;
        if (!(first & 0x40)) {
            *tag = (first >> 2) & 0x0F;
            const int lengthType = first & 3;
            // An indeterminate length has no octets to read; -1 tells the caller that the body
            // runs to the end of its data.
            if (lengthType == 3) {
                *headerLength = 1;
                *bodyLength = -1;
                return pgpOk;
            }
            // For example 0x99 0x01 0x0D is tag 6 with length type 1, so two octets give a body of
            // 269 bytes after a 3-byte header.
            const int32_t octets = lengthType == 0 ? 1 : lengthType == 1 ? 2 : 4;
            if (length < 1 + octets) return pgpNotPacket;
            int64_t body = 0;
            for (int32_t i = 0; i < octets; ++i) body = (body << 8) | data[1 + i];
            if (1 + octets + body > length) return pgpNotPacket;
            *headerLength = 1 + octets;
            *bodyLength = static_cast<int32_t>(body);
            return pgpOk;
        }
        *tag = first & 0x3F;
        offset = 1;
    }
    *partial = 0;
    int32_t octets = 0;
    int64_t body = 0;
    const int rc = readNewLength(data + offset, length - offset, &octets, &body, partial);
    if (rc) return rc;
    // Compared in 64 bits before the cast, so the int32_t result cannot overflow.
    if (offset + octets + body > length) return pgpTruncated;
    *headerLength = offset + octets;
    *bodyLength = static_cast<int32_t>(body);
    return pgpOk;
}

int pgp_write_packet_header(uint8_t* buffer, int32_t* capacity, uint8_t tag, const uint8_t* body, int32_t bodyLength,
                            int partial, int oldFormat) {
    if (partial && oldFormat) return pgpEmptyInput;
    // Old-format headers carry four tag bits only.
    if (tag > 63 || (oldFormat && tag > 15) || bodyLength < 0) return pgpNotPacket;

    uint8_t header[6];
    int32_t size = 0;
    // Tag 0 writes no tag octet, which gives the bare length needed for the further chunks of a
    // partial packet. The old format uses length type 3, so no length octets follow it.
    if (tag != 0)
        header[size++] = oldFormat ? static_cast<uint8_t>(0x83 | (tag << 2)) : static_cast<uint8_t>(0xC0 | tag);
    if (partial) {
        // A partial length must be a power of two from 512 to 2^30; 4096 gives exponent 12 and the
        // octet 236.
        int exponent = 9;
        while (exponent <= 30 && (int32_t{1} << exponent) != bodyLength) ++exponent;
        if (exponent > 30) return pgpNotPacket;
        header[size++] = static_cast<uint8_t>(224 + exponent);
    } else if (!oldFormat) {
        if (bodyLength < 192) {
            header[size++] = static_cast<uint8_t>(bodyLength);
        } else if (bodyLength < 8383) {
            // The reverse of readNewLength: 1000 - 192 = 808 is 3 * 256 + 40, written as 195 and
            // 40.
            header[size++] = static_cast<uint8_t>(((bodyLength - 192) >> 8) + 192);
            header[size++] = static_cast<uint8_t>((bodyLength - 192) & 0xFF);
        } else {
            header[size++] = 255;
            for (int shift = 24; shift >= 0; shift -= 8) header[size++] = static_cast<uint8_t>(bodyLength >> shift);
        }
    }
    if (int64_t{size} + bodyLength > INT32_MAX) return pgpNotPacket;
    const int32_t total = size + bodyLength;
    if (!capacity) return pgpEmptyInput;
    // capacity counts header and body together. When it is too small it receives the needed size,
    // so the caller can allocate and call again.
    if (*capacity < total) {
        *capacity = total;
        return pgpTooSmall;
    }
    *capacity = total;
    if (!buffer) return pgpOk;
    std::memcpy(buffer, header, static_cast<size_t>(size));
    // A null body leaves its space for the caller to fill, and a body already in its place is not
    // moved.
    if (bodyLength > 0 && body && body != buffer + size)
        std::memmove(buffer + size, body, static_cast<size_t>(bodyLength));
    return pgpOk;
}

int pgp_next_packet(uint8_t* tag, const uint8_t** body, int32_t* bodyLength, const uint8_t* data, int32_t length,
                    int32_t* offset) {
    const int32_t start = offset ? *offset : 0;
    if (start < 0 || start > length) return pgpTruncated;
    uint8_t partial = 0;
    uint8_t packetTag = 0;
    int32_t header = 0, size = 0;
    // With start at the end of the data the remaining length is 0, so this returns pgpEmptyInput,
    // which ends a caller's loop.
    const int rc = pgp_read_packet_header(&packetTag, &header, &size, &partial, data + start, length - start);
    if (rc) return rc;
    // For an indeterminate length *offset is not moved and *bodyLength comes back as -1;
    // pgp_next_packet_in_sequence settles both.
    if (size >= 0) {
        if (int64_t{start} + header + size > length) return pgpTruncated;
        if (offset) *offset = start + header + size;
    }
    *tag = packetTag;
    *body = data + start + header;
    *bodyLength = size;
    return pgpOk;
}

int pgp_next_packet_in_sequence(uint8_t* tag, const uint8_t** body, int32_t* bodyLength, const uint8_t* data,
                                int32_t length, int32_t* offset) {
    const int rc = pgp_next_packet(tag, body, bodyLength, data, length, offset);
    if (rc == pgpOk && *bodyLength < 0) {
        *bodyLength = int32_t(data + length - *body);
        if (offset) *offset = length;
    }
    return rc;
}

// stop and found are not reset here, so a walker that has stopped would read nothing on a second
// call.
int cPacket::parse(const uint8_t* data, int32_t length) {
    int32_t position = 0;
    int result = pgpOk;
    partial = 0;
    while (!stop) {
        result = pgp_read_packet_header(&tag, &headerLength, &bodyLength, &partial, data + position, length - position);
        if (result) break;
        // An indeterminate length runs to the end of the data.
        if (bodyLength < 0) bodyLength = length - position - headerLength;
        body = data + position + headerLength;
        position += headerLength + bodyLength;

        const int32_t t = tag;
        // filter1 of 0 lets every packet through; the other two count only when non-zero. They are
        // read afresh for each packet, so onPacket can change what comes next.
        if (filter1 == 0 || t == filter1 || (filter2 != 0 && t == filter2) || (filter3 != 0 && t == filter3)) {
            result = onPacket();
            if (result) break;
        }
        // Steps over the further chunks of a partial packet, so onPacket sees only the first one.
        // The loop ends at a chunk whose length is not partial.
        while (partial) {
            uint8_t chunkTag = tag;
            int32_t chunkHeader = 0, chunkBody = 0;
            result = pgp_read_packet_header(&chunkTag, &chunkHeader, &chunkBody, &partial, data + position,
                                            length - position);
            if (result) break;
            position += chunkHeader + chunkBody;
        }
        if (result || position >= length) break;
    }
    // Once something was found, bytes that are no packet count as the end of the data. Other
    // errors are still returned.
    if (result == pgpNotPacket && found) return pgpOk;
    return result;
}
