#include "engine/crypto/kdf/pkcs12_kdf.h"

#include <cstring>
#include <limits>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/hashes/md5.h"
#include "engine/crypto/hashes/ripemd160.h"
#include "engine/crypto/hashes/sha1.h"
#include "engine/crypto/hashes/sha256.h"
#include "engine/crypto/kdf/kdf_stop.h"

namespace {

constexpr size_t kBlock = 64;
constexpr int kSha1AliasId = 255;

// Rounds up: 0 bytes take no block, 1 to 64 take one and 65 take two. The cast needs a length
// already known not to be negative.
size_t wholeBlocks(int32_t length) { return (static_cast<size_t>(length) + kBlock - 1) / kBlock; }

// Fills whole 64-byte blocks with the source repeated.
void fillRepeated(uint8_t* out, size_t outLength, const uint8_t* source, size_t sourceLength) {
    // sourceLength must not be zero because of the modulo, so the caller skips an empty salt or
    // password.
    for (size_t i = 0; i < outLength; ++i) out[i] = source[i % sourceLength];
}

// block = (block + addend + 1) mod 2^512, both big-endian.
void addPlusOne(uint8_t* block, const uint8_t* addend) {
    // Starting the carry at 1 supplies the + 1. A sum is at most 255 + 255 + 1 = 511, so the carry
    // stays 0 or 1: 0xFF + 0x01 + 1 = 0x101 stores 0x01 and carries 1. The carry out of the first
    // byte is dropped, which gives the mod 2^512.
    unsigned carry = 1;
    for (size_t i = kBlock; i-- > 0;) {
        carry += static_cast<unsigned>(block[i]) + addend[i];
        block[i] = static_cast<uint8_t>(carry);
        carry >>= 8;
    }
}

// MD5, SHA-1, RIPEMD-160 and SHA-256 run on their compressions directly: the
// rounds after the first hash each take the digest as one padded block, built
// once and overwritten in place, from a state set back to the initial words.
struct BlockHash {
    size_t digestWords = 0;
    bool littleEndian = false;  // byte order of the digest words and the length
    void (*compress)(uint32_t*, const uint8_t*, size_t) = nullptr;
    uint32_t initial[8] = {};
};

// Takes the starting words from a freshly initialised state instead of listing them here. The size
// of h sets digestWords, so h must hold exactly the digest's words, and no more than the eight
// that initial has room for.
template <typename State>
void takeInitialWords(BlockHash& out, int (*init)(State*)) {
    State start;
    init(&start);
    std::memcpy(out.initial, start.h, sizeof start.h);
    out.digestWords = sizeof start.h / sizeof start.h[0];
}

bool blockHashFor(int32_t hashId, BlockHash& out) {
    switch (hashId) {
        case hashIdMD5:
            takeInitialWords(out, md5_init);
            out.littleEndian = true;
            out.compress = md5_transform;
            return true;
        case hashIdSHA1:
            takeInitialWords(out, sha1_init);
            out.compress = sha1_transform;
            return true;
        case hashIdRipemd160:
            takeInitialWords(out, ripemd160_init);
            out.littleEndian = true;
            out.compress = ripemd160_transform;
            return true;
        case hashIdSHA256:
        case hashIdSHA256OpenPGP:
            takeInitialWords(out, sha256_init);
            out.compress = sha256_transform;
            return true;
        // The caller takes false as the sign to use a hash object instead.
        default:
            return false;
    }
}

// The work buffers D, B, A, I, and for the direct compressions the chaining
// words and the padded block, in one secure block; the hash object otherwise.
class Work {
public:
    ~Work() {
        hash_release(hash_);
        secure_free(block_);
    }
    bool allocate(size_t digestBytes, size_t iLength) {
        // a(), i() and chain() compute their addresses from these two sizes, so they are valid
        // only after this call.
        digestBytes_ = digestBytes;
        iLength_ = iLength;
        block_ = static_cast<uint8_t*>(secure_alloc_zeroed(3 * kBlock + digestBytes + iLength + 8 * sizeof(uint32_t)));
        return block_ != nullptr;
    }
    bool createHash(int32_t id) { return hash_create(&hash_, id) == hashOk; }

    cHashAlg* hash() const { return hash_; }
    uint8_t* d() const { return block_; }
    uint8_t* b() const { return block_ + kBlock; }
    uint8_t* padded() const { return block_ + 2 * kBlock; }
    uint8_t* a() const { return block_ + 3 * kBlock; }
    uint8_t* i() const { return a() + digestBytes_; }
    // The offset is a multiple of 4 only if digestBytes is, which holds for the direct hashes, the
    // only ones that use these words.
    uint32_t* chain() const { return reinterpret_cast<uint32_t*>(i() + iLength_); }

private:
    cHashAlg* hash_ = nullptr;
    uint8_t* block_ = nullptr;
    size_t digestBytes_ = 0;
    size_t iLength_ = 0;
};

template <bool LittleEndian>
void storeDigest(uint8_t* out, const uint32_t* chain, size_t words) {
    for (size_t k = 0; k < words; ++k)
        LittleEndian ? store_le32(out + 4 * k, chain[k]) : store_be32(out + 4 * k, chain[k]);
}

template <bool LittleEndian>
void storeBitLength(uint8_t* block, uint64_t bytes) {
    LittleEndian ? store_le64(block + kBlock - 8, bytes * 8) : store_be64(block + kBlock - 8, bytes * 8);
}

// A = H^iterations(D || I) on a compression; false when the stop check ended it.
template <bool LittleEndian>
bool iterateBlockHash(const BlockHash& core, const Work& work, size_t iLength, int32_t iterations) {
    uint32_t* chain = work.chain();
    uint8_t* block = work.padded();
    const size_t words = core.digestWords, digestBytes = 4 * words;
    std::memcpy(chain, core.initial, sizeof core.initial);
    core.compress(chain, work.d(), 1);
    core.compress(chain, work.i(), iLength / kBlock);
    std::memset(block, 0, kBlock);
    block[0] = 0x80;
    storeBitLength<LittleEndian>(block, kBlock + iLength);
    core.compress(chain, block, 1);

    // From here on the block is the complete padded message of one digest, and only its digest
    // part changes between rounds. For a 20-byte digest the 0x80 stays at offset 20 and the length
    // stays 160 bits.
    storeDigest<LittleEndian>(block, chain, words);
    block[digestBytes] = 0x80;
    storeBitLength<LittleEndian>(block, digestBytes);
    for (int32_t round = 1; round < iterations; ++round) {
        if (round % kKdfPollRounds == 0 && kdf_should_stop()) return false;
        std::memcpy(chain, core.initial, 4 * words);
        core.compress(chain, block, 1);
        storeDigest<LittleEndian>(block, chain, words);
    }
    std::memcpy(work.a(), block, digestBytes);
    return true;
}

}  // namespace

int pkcs12_derive_key(uint8_t* output, int32_t outputLength, const uint8_t* salt, int32_t saltLength,
                      int32_t iterations, const uint8_t* password, int32_t passwordLength, int purposeId, int hashId) {
    // An empty request succeeds before any other argument is looked at.
    if (outputLength == 0) return 0;
    if (hashId == kSha1AliasId) hashId = hashIdSHA1;
    int32_t digestBytes = 0;
    if (hash_get_digest_size(&digestBytes, hashId) != hashOk) return pkcs12KdfUnknownHash;
    if (!output || outputLength < 0 || saltLength < 0 || passwordLength < 0 || (saltLength && !salt) ||
        (passwordLength && !password))
        return pkcs12KdfUnknownHash;
    const size_t saltBytes = wholeBlocks(saltLength) * kBlock;
    const size_t passwordBytes = wholeBlocks(passwordLength) * kBlock;
    const size_t iLength = saltBytes + passwordBytes;
    if (iLength > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return pkcs12KdfUnknownHash;

    BlockHash core;
    const bool direct = blockHashFor(hashId, core);
    Work work;
    if (!work.allocate(static_cast<size_t>(digestBytes), iLength) || (!direct && !work.createHash(hashId)))
        return pkcs12KdfNoMemory;
    cHashAlg* hash = work.hash();
    std::memset(work.d(), purposeId, kBlock);
    if (saltLength) fillRepeated(work.i(), saltBytes, salt, static_cast<size_t>(saltLength));
    if (passwordLength)
        fillRepeated(work.i() + saltBytes, passwordBytes, password, static_cast<size_t>(passwordLength));

    int result = hashOk;
    size_t produced = 0;
    const size_t wanted = static_cast<size_t>(outputLength);
    // One pass yields one digest: 24 bytes from a 20-byte hash take 20 from the first pass and 4
    // from the second.
    while (result == hashOk) {
        if (direct) {
            const bool done = core.littleEndian ? iterateBlockHash<true>(core, work, iLength, iterations)
                                                : iterateBlockHash<false>(core, work, iLength, iterations);
            if (!done) {
                // Earlier passes may already have copied key bytes out, so the whole output is
                // wiped, not just the current part.
                secure_wipe(output, wanted);
                return pkcs12KdfCancelled;
            }
        } else {
            // D and I go in as two update calls: for the per-call padded hash
            // (id 130) the split is part of the derived key.
            result = hash->init();
            if (result == hashOk) result = hash->update(work.d(), kBlock);
            if (result == hashOk) result = hash->update(work.i(), static_cast<int32_t>(iLength));
            if (result == hashOk) result = hash->final(work.a());
            for (int32_t round = 1; round < iterations && result == hashOk; ++round) {
                if (round % kKdfPollRounds == 0 && kdf_should_stop()) {
                    secure_wipe(output, wanted);
                    return pkcs12KdfCancelled;
                }
                result = hash->init();
                if (result == hashOk) result = hash->update(work.a(), digestBytes);
                if (result == hashOk) result = hash->final(work.a());
            }
        }
        if (result != hashOk) break;
        const size_t take =
            wanted - produced < static_cast<size_t>(digestBytes) ? wanted - produced : static_cast<size_t>(digestBytes);
        std::memcpy(output + produced, work.a(), take);
        produced += take;
        // Leaving here skips the update of I, which only a further pass would read.
        if (produced == wanted) break;
        fillRepeated(work.b(), kBlock, work.a(), static_cast<size_t>(digestBytes));
        for (size_t offset = 0; offset < iLength; offset += kBlock) addPlusOne(work.i() + offset, work.b());
    }
    return result;
}
