/*
 * Reads the region behind the cluster table and keeps the leading run of whole session-key
 * packets. The packet scan decides where that run ends, and the output is cut there.
 */
#include <algorithm>

#include "engine/archive/key_block.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/pgp/pgp_packet.h"

// Returns the offset behind the last whole packet; *stopCode is 0 when the data was used up.
int32_t sessionKeyPacketsLength(const uint8_t* data, int32_t length, int* stopCode) {
    int32_t offset = 0;
    *stopCode = 0;
    while (offset < length) {
        uint8_t tag = 0, partial = 0;
        int32_t headerLength = 0, bodyLength = 0;
        int rc = pgp_read_packet_header(&tag, &headerLength, &bodyLength, &partial, data + offset, length - offset);
        // With 100 bytes, offset 60, a 2-byte header and a body of 40, the body exceeds the
        // remaining 38, so the result stays 60.
        if (rc == 0 && (partial || bodyLength < 0 || bodyLength > length - offset - headerLength)) rc = pgpTruncated;
        if (rc == 0 && tag != pgpTagPkesk && tag != pgpTagSkesk) rc = pgpBadBlock;
        if (rc != 0) {
            *stopCode = rc;
            break;
        }
        offset += headerLength + bodyLength;
    }
    return offset;
}

bool checkAndUpdateKeyBlock(cSecureBytes& output, iChannel* channel, const EYE_CATCH_BLOCK& signature, uint64_t end) {
    constexpr uint64_t kMaxRead = 1 << 20;
    output.clear();
    // Below this limit, adding the three 32-bit values cannot wrap.
    if (signature.dataSize() > UINT64_MAX / 2) return false;  // no file reaches there
    uint64_t start = signature.dataStart() + signature.dataSize() + signature.cotSize();
    if (end == 0) {
        int64_t size = channel->getSize();
        if (size < 0) return false;
        end = static_cast<uint64_t>(size);
    }
    // Nothing stored there counts as success with empty output.
    if (start >= end) return true;
    auto wanted = static_cast<int32_t>(std::min(end - start, kMaxRead));
    uint8_t* buffer = output.allocate(wanted);
    if (!buffer) return false;
    int64_t got = channel->readBytesAt(buffer, static_cast<uint64_t>(wanted), start);
    if (got < 0) got = 0;
    if (got < wanted) ENGINE_LOG_ERROR("Check size %d less then required %d", static_cast<int>(got), wanted);
    int stopCode = 0;
    int32_t parsed = sessionKeyPacketsLength(buffer, static_cast<int32_t>(got), &stopCode);
    if (stopCode) engine_print_error(stopCode, __FILE__, __LINE__, __func__);
    output.resize(parsed);
    // Compared with the requested size, so a short read fails too. The whole packets stay in
    // output even then.
    if (parsed < wanted) {
        ENGINE_LOG_ERROR("Parsed size %d less then key size %d", parsed, wanted);
        ENGINE_LOG_WARNING("Extended key block is truncated, new size %d", parsed);
        return false;
    }
    return true;
}
