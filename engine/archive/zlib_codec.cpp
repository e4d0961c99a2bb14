#include "engine/archive/zlib_codec.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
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

namespace {

// A raw deflate stream (no zlib header or trailer) at the default level,
// reset for every piece so that no piece refers to another's bytes.
class cRawDeflater {
public:
    ~cRawDeflater() {
        if (ready_) deflateEnd(&stream_);
    }
    int piece(const uint8_t* input, size_t length, std::vector<uint8_t>& packed) {
        int z = ready_ ? deflateReset(&stream_)
                       : deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (z != Z_OK) return z;
        ready_ = true;
        // A full flush ends on a byte boundary and may add an empty stored
        // block: room for the bound and some spare.
        packed.resize(deflateBound(&stream_, static_cast<uLong>(length)) + 16);
        stream_.next_in = const_cast<Bytef*>(input);
        stream_.avail_in = static_cast<uInt>(length);
        stream_.next_out = packed.data();
        stream_.avail_out = static_cast<uInt>(packed.size());
        for (;;) {
            z = ::deflate(&stream_, Z_FULL_FLUSH);
            if (z != Z_OK && z != Z_BUF_ERROR) return z;
            if (stream_.avail_out != 0) break;
            size_t used = packed.size();
            packed.resize(used * 2);
            stream_.next_out = packed.data() + used;
            stream_.avail_out = static_cast<uInt>(packed.size() - used);
        }
        packed.resize(packed.size() - stream_.avail_out);
        return Z_OK;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

}  // namespace

int cPiecewiseDeflate::deflate(const uint8_t* input, size_t length, std::vector<uint8_t>& output) {
    if (length > UINT_MAX) return TVA_ZLIB_OTHER;
    try {
        const size_t count = (length + kPieceBytes - 1) / kPieceBytes;
        pieces_.resize(count);
        ++calls_;
        cRawDeflater deflater;
        uLong adler = adler32(0, nullptr, 0);
        size_t packedBytes = 0;
        std::vector<const Version*> chosen(count);
        for (size_t i = 0; i < count; ++i) {
            Version* versions = pieces_[i].versions;
            const uint8_t* plain = input + i * kPieceBytes;
            const size_t n = std::min(kPieceBytes, length - i * kPieceBytes);
            auto holds = [&](const Version& v) {
                return v.used != 0 && v.plain.size() == n && std::memcmp(v.plain.data(), plain, n) == 0;
            };
            Version* version = holds(versions[0])                     ? &versions[0]
                               : holds(versions[1])                   ? &versions[1]
                               : versions[0].used <= versions[1].used ? &versions[0]
                                                                      : &versions[1];
            if (!holds(*version)) {
                version->used = 0;  // until it holds this piece whole
                version->plain.assign(plain, plain + n);
                if (int z = deflater.piece(plain, n, version->packed)) return mapResult(z);
                version->adler = static_cast<uint32_t>(adler32(1, plain, static_cast<uInt>(n)));
                ++deflated_;
            }
            version->used = calls_;
            chosen[i] = version;
            adler = adler32_combine(adler, version->adler, static_cast<z_off_t>(n));
            packedBytes += version->packed.size();
        }
        // zlib header: deflate with a 32 KiB window at the default level.
        const uint8_t header[2] = {0x78, 0x9C};
        // An empty final block with fixed codes, then the checksum, big-endian.
        const uint8_t trailer[6] = {0x03,
                                    0x00,
                                    static_cast<uint8_t>(adler >> 24),
                                    static_cast<uint8_t>(adler >> 16),
                                    static_cast<uint8_t>(adler >> 8),
                                    static_cast<uint8_t>(adler)};
        output.reserve(output.size() + sizeof header + packedBytes + sizeof trailer);
        output.insert(output.end(), header, header + sizeof header);
        for (const Version* version : chosen)
            output.insert(output.end(), version->packed.begin(), version->packed.end());
        output.insert(output.end(), trailer, trailer + sizeof trailer);
    } catch (const std::bad_alloc&) {
        pieces_.clear();
        return TVA_NO_MEMORY;
    }
    return TVA_OK;
}
