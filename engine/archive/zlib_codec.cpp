#include "engine/archive/zlib_codec.h"

#include <zlib.h>

#include <climits>
#include <new>

#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"

namespace {

int mapResult(int z) {
    switch (z) {
        case Z_OK:
            return TVA_OK;
        case Z_BUF_ERROR:
            return TVA_SMALL_BUFFER;
        case Z_MEM_ERROR:
            return TVA_NO_MEMORY;
        case Z_DATA_ERROR:
            return TVA_BAD_STATE;
        default:
            return TVA_ZLIB_OTHER;
    }
}

}  // namespace

int Compress(uint8_t* output, uint64_t* outputLength, const uint8_t* input, uint64_t inputLength) {
    if (*outputLength > ULONG_MAX || inputLength > ULONG_MAX) return TVA_ZLIB_OTHER;
    uLongf length = static_cast<uLongf>(*outputLength);
    int z = compress(output, &length, input, static_cast<uLong>(inputLength));
    if (z == Z_OK) *outputLength = length;
    return mapResult(z);
}

int Uncompress(uint8_t* output, uint64_t* outputLength, const uint8_t* input, uint64_t inputLength) {
    if (*outputLength > ULONG_MAX || inputLength > ULONG_MAX) return TVA_ZLIB_OTHER;
    uLongf length = static_cast<uLongf>(*outputLength);
    int z = uncompress(output, &length, input, static_cast<uLong>(inputLength));
    if (z != Z_OK) {
        ENGINE_LOG_ERROR("uncompress returned %d", z);
        return mapResult(z);
    }
    *outputLength = length;
    return TVA_OK;
}

int UncompressGrowing(std::vector<uint8_t>& output, uint64_t capacity, const uint8_t* input, uint64_t inputLength) {
    output.clear();
    if (inputLength > UINT_MAX) return TVA_ZLIB_OTHER;
    std::vector<uint8_t> chunk(1 << 16);
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(inputLength);
    if (inflateInit(&stream) != Z_OK) return TVA_NO_MEMORY;
    int z = Z_OK;
    try {
        while (z == Z_OK) {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<uInt>(chunk.size());
            z = inflate(&stream, Z_NO_FLUSH);
            uint64_t produced = chunk.size() - stream.avail_out;
            if (produced > capacity - output.size()) {
                z = Z_BUF_ERROR;  // the stream holds more than it may
                break;
            }
            output.insert(output.end(), chunk.begin(), chunk.begin() + static_cast<int64_t>(produced));
            if (z == Z_BUF_ERROR && produced == 0) break;  // truncated stream
            if (z == Z_BUF_ERROR) z = Z_OK;
        }
    } catch (const std::bad_alloc&) {
        z = Z_MEM_ERROR;
    }
    inflateEnd(&stream);
    if (z == Z_STREAM_END) return TVA_OK;
    ENGINE_LOG_ERROR("inflate returned %d", z);
    return mapResult(z == Z_OK ? Z_BUF_ERROR : z);
}
