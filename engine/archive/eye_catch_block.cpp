/*
 * Locates the archive's signature block in a byte buffer, decides how many bytes it occupies and
 * copies it into the fixed 68-byte record. A search reports an offset, from which the caller
 * passes the block on to copySig.
 */
#include "engine/archive/eye_catch_block.h"

#include <cstring>

#include "engine/crypto/base/engine_log.h"

namespace {
constexpr uint32_t kTextLength = 16;
}

const char* getArchiveEyeCatch() {
    static const char text[kTextLength + 1] = "OmbrixEncryptArc";
    return text;
}

// The size field at 64 is read for the longer forms, so those need 68 readable bytes.
uint32_t sigSize(const uint8_t* block) {
    uint8_t version = block[16];
    if (version < 2 || (version == 2 && block[17] == 0)) return EYE_CATCH_BLOCK::kShortSize;
    return load_le32(block + 64);
}

EyeCatchSearch searchEyeCatchBlock(const uint8_t* buffer, uint64_t length, uint64_t* position) {
    const char* text = getArchiveEyeCatch();
    uint64_t p = *position;
    // Testing the length first keeps the unsigned subtraction from wrapping. For a length of 100
    // the last possible start is 32; memchr covers offsets 0 to 32, and a miss leaves p at 33.
    while (length >= EYE_CATCH_BLOCK::kSize && p <= length - EYE_CATCH_BLOCK::kSize) {
        // Candidates start with the text's first byte: memchr skips the rest
        // of a mebibyte window far faster than a comparison at every byte.
        const void* next = std::memchr(buffer + p, text[0], length - EYE_CATCH_BLOCK::kSize + 1 - p);
        if (!next) {
            p = length - EYE_CATCH_BLOCK::kSize + 1;
            break;
        }
        p = static_cast<uint64_t>(static_cast<const uint8_t*>(next) - buffer);
        if (std::memcmp(buffer + p, text, kTextLength) != 0) {
            ++p;
            continue;
        }
        const uint8_t* block = buffer + p;
        uint8_t version = block[16];
        if (version == 0) {
            // Version 0 is passed over as a whole block, and the search goes on behind it.
            p += EYE_CATCH_BLOCK::kSize;
            continue;
        }
        uint32_t size = load_le32(block + 64);
        if (version == 1 || (version == 2 && block[17] == 0) || size <= EYE_CATCH_BLOCK::kSize ||
            size == EYE_CATCH_BLOCK::kLargeFormSize) {
            *position = p;
            return EyeCatchSearch::found;
        }
        // *position is left as the caller gave it.
        return EyeCatchSearch::rejected;
    }
    *position = p;
    return EyeCatchSearch::exhausted;
}

bool findEyeCatchBlock(const uint8_t* buffer, uint64_t length, uint64_t* position) {
    uint64_t p = *position;
    if (searchEyeCatchBlock(buffer, length, &p) != EyeCatchSearch::found) return false;
    *position = p;
    return true;
}

bool copySig(EYE_CATCH_BLOCK* destination, const uint8_t* block) {
    uint32_t size = sigSize(block);
    if (size == EYE_CATCH_BLOCK::kLargeFormSize) size = EYE_CATCH_BLOCK::kSize;
    if (size > EYE_CATCH_BLOCK::kSize) {
        ENGINE_LOG_ERROR("Archive sig size %u > sizeof EYE_CATCH_BLOCK %u ", size, EYE_CATCH_BLOCK::kSize);
        return false;
    }
    // Clearing first leaves no old bytes behind a shorter block; a refused size returns earlier
    // with the destination untouched.
    std::memset(destination->bytes, 0, EYE_CATCH_BLOCK::kSize);
    std::memcpy(destination->bytes, block, size);
    return true;
}
