#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// zlib at the default level, with zlib's results mapped to archive codes:
// ok 0, buffer too small 1, out of memory 0x20006, data error 0x20004, any
// other 0x2000E.

// Room compress needs at most for n input bytes, as the archive reserves it.
inline uint64_t compressRoom(uint64_t n) { return n + n / 1000 + 12; }

int Compress(uint8_t* output, uint64_t* outputLength, const uint8_t* input, uint64_t inputLength);
// Inflates into at most *outputLength bytes; logs failures. A stream that
// needs more room than given fails.
int Uncompress(uint8_t* output, uint64_t* outputLength, const uint8_t* input, uint64_t inputLength);
// Inflates into a buffer that grows with the real output, up to capacity
// bytes; memory is only taken for output the stream really produces.
int UncompressGrowing(std::vector<uint8_t>& output, uint64_t capacity, const uint8_t* input, uint64_t inputLength);

// Deflates a buffer into one zlib stream (default level) made of pieces of
// kPieceBytes input bytes, each deflated on its own and closed with a full
// flush, then an empty final block and the Adler-32 of the whole input. It
// keeps the last two versions of every piece (input and output), so the next
// call deflates only the pieces whose bytes changed and copies the others: a
// table rewritten after a few changes costs a few pieces, not the whole
// table, even when two tables are written in turns. Any inflater reads the
// stream like a single-call deflate.
class cPiecewiseDeflate {
public:
    static constexpr size_t kPieceBytes = 16384;

    // Appends the stream of the input to output: 0 or an archive code as
    // Compress gives.
    int deflate(const uint8_t* input, size_t length, std::vector<uint8_t>& output);
    // Pieces deflated since the start (those copied do not count).
    uint64_t piecesDeflated() const { return deflated_; }

private:
    struct Version {
        std::vector<uint8_t> plain;
        std::vector<uint8_t> packed;  // raw deflate blocks, byte-aligned at the end
        uint32_t adler = 1;
        uint64_t used = 0;  // the call that last used it; 0: empty
    };
    struct Piece {
        Version versions[2];
    };
    std::vector<Piece> pieces_;
    uint64_t calls_ = 0;
    uint64_t deflated_ = 0;
};
