/*
 * Checks and edits the legacy key record in the caller's buffer, and seals or opens its key slots.
 * seal_slot and open_slot mirror each other: a digest stored behind the master key both proves the
 * password key right and supplies the sector number for the cipher. find_slot runs open_slot over
 * the slots and then deciphers the key block with the master key it found. add_slot picks a slot,
 * seals it and refreshes the record digest, which has to follow any slot change for record_check
 * to pass.
 */
#include "engine/container/legacy/qksha_record.h"

#include <cstring>

#include "engine/container/engine_status.h"
#include "engine/container/legacy/qksha_keys.h"
#include "engine/container/legacy/qksha_layout.h"
#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/cipher_base.h"
#include "engine/crypto/hashes/hash_registry.h"

namespace qksha {

namespace {

constexpr int kEncipher = 1;
constexpr int kDecipher = 0;

// Runs the cipher's sector transform over a slot-sized piece; 13 when it throws.
int crypt(CipherBase* cipher, uint64_t sector, int direction, const uint8_t* key, uint8_t* data, uint64_t length) {
    try {
        cipher->cryptSectors(sector, direction, key, kMasterKeyBytes, nullptr, data, length);
        return TV_OK;
    } catch (const CipherException&) {
        return TV_CIPHER_UNAVAILABLE;
    }
}

int digest(uint32_t hashTag, uint8_t* out, const uint8_t* data, uint32_t length) {
    const int32_t id = hash_id_of_tag(hashTag);
    if (id == 0) return TV_INVALID;
    return hash_compute(id, out, data, length) == 0 ? TV_OK : TV_NO_MEMORY;
}

}  // namespace

uint32_t record_hash_tag(const uint8_t* record) { return load_le32(record + kHashTagOffset); }

bool record_check(const uint8_t* record) {
    if (load_le32(record + kVersionOffset) != 1 || load_le32(record + kRecordLengthField) != kRecordBytes) return false;
    const uint32_t hashTag = record_hash_tag(record);
    const uint32_t digestBytes = digest_bytes_of_tag(hashTag);
    if (digestBytes == 0) return false;
    bool tagAccepted = false;
    // The accepted tags have seven characters, so comparing eight bytes also requires the zero
    // that ends them.
    for (const char* tag : kAcceptedTags) tagAccepted |= std::memcmp(record + kTagOffset, tag, kTagBytes) == 0;
    if (!tagAccepted) return false;
    uint8_t computed[32];
    if (digest(hashTag, computed, record, kCoveredBytes) != TV_OK) return false;
    return std::memcmp(computed, record + kDigestOffset, digestBytes) == 0;
}

// The slots end at 36 + 8 * 100 = 836, exactly where the covered bytes stop, so changing a slot or
// its state makes the stored digest stale. seal_slot and set_slot_state do not call this; their
// caller must. The key block lies outside the range.
int record_update_digest(uint8_t* record) {
    return digest(record_hash_tag(record), record + kDigestOffset, record, kCoveredBytes);
}

uint8_t* slot_at(uint8_t* record, unsigned index) { return record + kSlotsOffset + kSlotBytes * index; }

uint32_t slot_kind(const uint8_t* record, unsigned index) {
    return load_le32(record + kSlotsOffset + kSlotBytes * index + kSlotStateOffset) & 0xF;
}

void set_slot_state(uint8_t* record, unsigned index, uint32_t state) {
    store_le32(slot_at(record, index) + kSlotStateOffset, state);
}

int seal_slot(CipherBase* cipher, uint32_t hashTag, const KeyInfo& info, const uint8_t passwordKey[64], uint8_t* record,
              unsigned index) {
    uint8_t plain[kSlotSealedBytes] = {};
    std::memcpy(plain, info.masterKey, kMasterKeyBytes);
    // The start sector replaces master key bytes 56..59, so the digest covers bytes 0..59 for a
    // hidden part and 0..63 otherwise. open_slot has to pick the same range or the slot will not
    // open.
    if (info.hidden) store_le32(plain + kHiddenStartOffset, info.hiddenStart);
    const uint32_t covered = info.hidden ? kHiddenStartOffset + 4 : kMasterKeyBytes;
    // The digest must exist before enciphering, because its first 8 bytes become the sector
    // number. With SHA-1 it fills 20 of the 32 bytes and the rest stay zero.
    int r = digest(hashTag, plain + kSlotDigestOffset, plain, covered);
    if (r == TV_OK)
        r = crypt(cipher, load_le64(plain + kSlotDigestOffset), kEncipher, passwordKey, plain, sizeof plain);
    if (r == TV_OK) {
        // Written only once the digest and cipher have succeeded, so a failure leaves the old slot
        // intact.
        std::memcpy(slot_at(record, index), plain, sizeof plain);
        if (!info.hidden) set_slot_state(record, index, kStatePassword);
    }
    secure_wipe(plain, sizeof plain);
    return r;
}

int open_slot(CipherBase* cipher, uint32_t hashTag, const uint8_t passwordKey[64], const uint8_t* record,
              unsigned index, KeyInfo* info) {
    const uint8_t* slot = record + kSlotsOffset + kSlotBytes * index;
    // A hidden part's slot still carries the free state, so the kind cannot tell it from an empty
    // one. Free slots are therefore tried as hidden ones, and the digest decides.
    const bool hiddenKind = slot_kind(record, index) == kKindFree;
    const uint32_t covered = hiddenKind ? kHiddenStartOffset + 4 : kMasterKeyBytes;
    const uint32_t digestBytes = digest_bytes_of_tag(hashTag);
    uint8_t plain[kSlotSealedBytes];
    uint8_t computed[32];
    std::memcpy(plain, slot, sizeof plain);
    // Only the first block depends on the sector number: the digest decrypts
    // correctly with any, and its first 8 bytes are the sector number.
    int r = crypt(cipher, 0, kDecipher, passwordKey, plain, sizeof plain);
    const uint64_t seed = load_le64(plain + kSlotDigestOffset);
    if (r == TV_OK) {
        // The first pass deciphered in place, so the sealed bytes are copied afresh before the
        // second pass with the real sector number.
        std::memcpy(plain, slot, sizeof plain);
        r = crypt(cipher, seed, kDecipher, passwordKey, plain, sizeof plain);
    }
    if (r == TV_OK) r = digest(hashTag, computed, plain, covered);
    if (r == TV_OK && (digestBytes == 0 || std::memcmp(computed, plain + kSlotDigestOffset, digestBytes) != 0))
        r = TV_WRONG_PASSWORD;
    if (r == TV_OK) {
        std::memcpy(info->masterKey, plain, kMasterKeyBytes);
        info->hidden = hiddenKind ? 1 : 0;
        info->hiddenStart = hiddenKind ? load_le32(plain + kHiddenStartOffset) : 0;
        info->sectorSeed = seed;
    }
    secure_wipe(plain, sizeof plain);
    secure_wipe(computed, sizeof computed);
    return r;
}

int find_slot(CipherBase* cipher, const uint8_t* record, const uint8_t passwordKey[64], KeyInfo* info, unsigned* index,
              uint8_t keyBlock[512]) {
    const uint32_t hashTag = record_hash_tag(record);
    // No slot is skipped by kind, since one marked free may hold a hidden part. Only a wrong
    // password moves the search on; a cipher or hash failure ends it.
    for (unsigned k = 0; k < kSlotCount; ++k) {
        const int r = open_slot(cipher, hashTag, passwordKey, record, k, info);
        if (r == TV_WRONG_PASSWORD) continue;
        if (r != TV_OK) return r;
        if (index) *index = k;
        if (!keyBlock) return TV_OK;
        std::memcpy(keyBlock, record + kKeyBlockOffset, kKeyBlockBytes);
        return crypt(cipher, info->sectorSeed, kDecipher, info->masterKey, keyBlock, kKeyBlockBytes);
    }
    return TV_WRONG_PASSWORD;
}

int add_slot(CipherBase* cipher, uint8_t* record, const KeyInfo& info, const uint8_t passwordKey[64]) {
    const uint32_t hashTag = record_hash_tag(record);
    int chosen = -1;
    for (unsigned n = 0; n < kSlotCount && chosen < 0; ++n) {
        // Passwords fill upwards from slot 0 and hidden parts downwards from slot 7.
        const unsigned k = info.hidden ? kSlotCount - 1 - n : n;
        if (slot_kind(record, k) == kKindFree) chosen = int(k);
    }
    if (chosen < 0) return TV_NO_SLOT_ROOM;
    int r = seal_slot(cipher, hashTag, info, passwordKey, record, unsigned(chosen));
    if (r != TV_OK) return r;

    bool haveVerification = false;
    // This comes after sealing so that a new password slot, no longer marked free, cannot be
    // chosen for verification.
    for (unsigned k = 0; k < kSlotCount; ++k) haveVerification |= slot_kind(record, k) == kKindVerification;
    if (!haveVerification) {
        int free = -1;
        for (unsigned k = 0; k < kSlotCount && free < 0; ++k)
            if (slot_kind(record, k) == kKindFree) free = int(k);
        if (free < 0) return TV_NO_SLOT_ROOM;
        uint8_t* slot = slot_at(record, unsigned(free));
        uint8_t slotDigest[32];
        // The verification slot keeps its bytes 0..47 as they are. Bytes 48..63 are hashed, the
        // digest goes to byte 64 onwards, and the 48 bytes from 48 to 95 are enciphered under the
        // master key, not a password key, at sector 0.
        r = digest(hashTag, slotDigest, slot + 48, 16);
        if (r != TV_OK) return r;
        std::memcpy(slot + kSlotDigestOffset, slotDigest, digest_bytes_of_tag(hashTag));
        r = crypt(cipher, 0, kEncipher, info.masterKey, slot + 48, kSlotSealedBytes - 48);
        if (r != TV_OK) return r;
        set_slot_state(record, unsigned(free), kStateVerification);
    }
    return record_update_digest(record);
}

}  // namespace qksha
