/*
 * Places data blocks in the header's slots and builds on that the creation of a header and the
 * password changes. storeDataBlock runs storeRound at the current length_ and, while room is
 * lacking, lengthens the header and tries again. A round plans its runs in a copy of the slot
 * table before it writes a slot. Runs of a hidden volume are recorded in the shadow table alone,
 * not in the image's own. After a store the caller has to seal the digest, as initHeader and
 * finishChange do; nothing here writes to the channel.
 */
#include <cstring>
#include <vector>

#include "engine/container/engine_status.h"
#include "engine/container/header/header_crypto.h"
#include "engine/container/header/public_key_slot.h"
#include "engine/container/header/qkghost_header.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/random_fill.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/pka/pka.h"

namespace qkghost {

namespace {

constexpr uint32_t kNewestVersion = 0xFFFF;

size_t slotsFor(size_t bytes) { return (bytes + kSlotBytes - 1) / kSlotBytes; }

// Finds a run of free entries in the working table and marks it there. Plain
// data blocks take the lowest stretch that fits, hidden ones the top of the
// highest.
bool findRun(uint8_t* table, uint32_t need, uint16_t type, uint32_t slots, bool hidden, uint32_t* first) {
    if (need == 0 || need > slots) return false;
    bool found = false;
    if (!hidden) {
        for (uint32_t i = 0, run = 0; i < slots && !found; ++i) {
            // With entries 3, 4 and 5 as the first free ones and need 2, the run is complete at 4
            // and starts at 4 + 1 - 2 = 3.
            run = entryType(table, i) == kSlotEmpty ? run + 1 : 0;
            if (run == need) {
                *first = i + 1 - need;
                found = true;
            }
        }
    } else {
        // With six entries, the last three of them free, and need 2, the walk from the top ends at
        // 4.
        for (uint32_t i = slots, run = 0; i-- > 0 && !found;) {
            run = entryType(table, i) == kSlotEmpty ? run + 1 : 0;
            if (run == need) {
                *first = i;
                found = true;
            }
        }
    }
    if (!found) return false;
    setEntry(table, *first, uint16_t(need * kSlotBytes), type);
    for (uint32_t i = 1; i < need; ++i) setEntry(table, *first + i, 0, kSlotPartial);
    return true;
}

// Where the encrypted form lets a store place runs: slots Q to C-1 (beside
// 0-9) are those a reader of the encrypted form finds in their place.
struct EncryptedLayout {
    bool allowed = false;
    uint32_t q = 0;
    uint32_t c = 0;
};

// Compares the tail the header has, x, with the tail v that readContainer cuts from the end of a
// file without a signature. In a large file v is kMaxTailBytes, so it starts v - x bytes before
// the header's own tail and the slots appear shifted by that distance.
EncryptedLayout encryptedLayout(const uint8_t* image, uint64_t length) {
    EncryptedLayout layout;
    if (length < kFirstBlockBytes) return layout;
    const uint64_t x = length - kFirstBlockBytes;
    const uint64_t end = get64(image + kDataOffsetOffset) + get64(image + kDataSizeOffset);
    if (x > kMaxTailBytes || end < get64(image + kDataOffsetOffset) || end + x < end) return layout;
    const uint64_t w = end + x;
    if (w < kFirstBlockBytes) return layout;
    const uint64_t v = w - kFirstBlockBytes < kMaxTailBytes ? w - kFirstBlockBytes : kMaxTailBytes;
    // A shift that is not a whole number of slots would put no slot where the reader looks for it.
    if (v < x || (v - x) % kSlotBytes != 0) return layout;
    layout.allowed = true;
    layout.q = v == x ? 11 : 10;
    const int64_t reach =
        int64_t((v + 2560) / kSlotBytes < kMaxTableEntries ? (v + 2560) / kSlotBytes : kMaxTableEntries);
    // The shift uses up entries of the reader's table: 100 reachable entries and a shift of 30
    // slots leave c at 70. A shift beyond the reach gives 0, so no run fits.
    const int64_t c = reach - int64_t((v - x) / kSlotBytes);
    layout.c = c < 0 ? 0 : uint32_t(c);
    const uint32_t slots = tableSlotCount(length);
    if (layout.c > slots) layout.c = slots;
    return layout;
}

bool runWithin(uint32_t first, uint32_t count, const EncryptedLayout& layout) {
    return first >= layout.q && first + count <= layout.c;
}

// The password slot: the data block and its digest under the password's key.
int writePasswordSlot(uint8_t* area, size_t areaBytes, const uint8_t* block, uint32_t hashId,
                      TVPasswordRecord* password, CipherBase& library, size_t* written) {
    // This fill also supplies the salt, the sector number read back below and the filler behind a
    // short digest, so it must come before the block is copied in.
    random_fill(area, int64_t(areaBytes));
    const int size = digestSize(hashId);
    if (size == 0) return TV_INVALID;
    if (!password->derivedKeyValid) {
        uint8_t key[kVolumeKeyBytes];
        if (!derive_password_key_into(int32_t(hashId), password, int64_t(password->textLength), area, kSlotSaltBytes,
                                      kLegacyIterations, key, sizeof key))
            return TV_WRONG_PASSWORD;
        uint8_t* plain = area + kSlotSaltBytes;
        std::memcpy(plain, block, kDataBlockBytes);
        // The slot holds the digest's first 32 bytes: a longer digest would
        // run on over the plain sector number and filler behind them.
        uint8_t digest[64];
        bool ok = size_t(size) <= sizeof digest && hash_compute(int32_t(hashId), digest, block, kDataBlockBytes) == 0;
        if (ok) std::memcpy(plain + 96, digest, 32);
        ok = ok && cryptRun(library, 1, key, get64(area + 136), nullptr, plain, 128);
        random_fill(key, sizeof key);
        random_fill(digest, sizeof digest);
        *written = kSaltedSlotBytes;
        return ok ? TV_OK : TV_INVALID;
    }
    // A 64-byte digest placed at 96 ends at 160; a 20-byte one ends at 116, and 12 random bytes
    // fill the rest up to 128.
    const size_t encrypted = size > 32 ? 160 : 128;
    std::memcpy(area, block, kDataBlockBytes);
    const bool ok = hash_compute(int32_t(hashId), area + 96, block, kDataBlockBytes) == 0 &&
                    cryptRun(library, 1, password->derivedKey, get64(area + encrypted), nullptr, area, encrypted);
    *written = size > 32 ? kLongSlotBytes : kShortSlotBytes;
    return ok ? TV_OK : TV_INVALID;
}

}  // namespace

// Fills the slots with noise, as a freed entry alone would leave the old data block readable under
// its password. The run is cleared in the shadow table too, or its slots would stay taken there.
void QKGHOST_Header::wipeRun(uint8_t* image, uint32_t first, uint32_t count, uint8_t* shadow) {
    random_fill(slotAt(image, first), int64_t(kSlotBytes * count));
    for (uint32_t i = first; i < first + count; ++i) {
        setEntry(slotTable(image), i, 0, kSlotEmpty);
        if (shadow) setEntry(shadow, i, 0, kSlotEmpty);
    }
}

// One attempt at the current length. Returns TV_NO_SLOT_ROOM to ask storeDataBlock for a longer
// header; other errors end the store. With testOnly set it stops after planning.
int QKGHOST_Header::storeRound(uint8_t* image, uint64_t startLength, const uint8_t* block, TVPasswordRecord* password,
                               uint8_t* shadow, bool testOnly, bool encryptedMode) {
    const uint32_t slots = tableSlotCount(length_);
    uint8_t table[kSlotTableBytes];
    std::memcpy(table, slotTable(image), kSlotTableBytes);
    // Entries free in the image take over what the shadow table knows, so a new run does not
    // overwrite a hidden volume's slot.
    if (shadow)
        for (uint32_t i = 0; i < kMaxTableEntries; ++i)
            if (entryType(table, i) == kSlotEmpty) std::memcpy(entryAt(table, i), entryAt(shadow, i), 8);

    if (encryptedMode) {
        const EncryptedLayout now = encryptedLayout(image, length_);
        if (!now.allowed) return TV_NO_SLOT_ROOM;
        // A longer tail changes the layout. A run that a reader of the encrypted form could reach
        // at the old length must stay in reach, or a password that worked would stop working.
        if (length_ != startLength) {
            const EncryptedLayout before = encryptedLayout(image, startLength);
            const uint8_t* current = slotTable(image);
            for (uint32_t i = 0; before.allowed && i < kMaxTableEntries; ++i) {
                if (!occupiesSlot(entryType(current, i))) continue;
                uint32_t count = 1;
                while (i + count < kMaxTableEntries && entryType(current, i + count) == kSlotPartial) ++count;
                if (runWithin(i, count, before) && !runWithin(i, count, now)) return TV_NO_SLOT_ROOM;
            }
        }
        // Fences stand in the working copy only; as they are not empty, findRun cannot build a run
        // across them.
        if (kSlotsInFirstBlock < slots) setEntry(table, kSlotsInFirstBlock, 0, kSlotHiddenFence);
        for (uint32_t i = now.c; i < slots; ++i) setEntry(table, i, 0, kSlotHiddenFence);
    }

    // A data offset other than the main one marks a hidden volume, whose runs need extra room for
    // a check block behind the slot.
    const bool hidden = get64(block + kDbDataOffset) != kMainDataOffset;
    const size_t check = hidden ? checkBlockBytes(digestSize(block[kDbHash])) : 0;
    const uint32_t hashId = imageHash(image);
    const bool hasPassword = password->text[0] != 0 || password->keyFileCount != 0;

    // Every run is found before anything is written, so that a round that
    // runs out of room leaves the image as it was.
    uint32_t passwordRun = 0;
    const size_t passwordBytes = (digestSize(block[kDbHash]) > 32 ? kLongSlotBytes : kShortSlotBytes) + check;
    if (hasPassword && !findRun(table, uint32_t(slotsFor(passwordBytes)), kSlotPassword, slots, hidden, &passwordRun))
        return TV_NO_SLOT_ROOM;
    if (hasPassword && testOnly) return TV_OK;

    std::vector<PkaHolder> keys(password->certificateCount);
    std::vector<uint32_t> keyRuns(password->certificateCount);
    for (uint32_t k = 0; k < password->certificateCount; ++k) {
        uint8_t* bytes = nullptr;
        size_t length = 0;
        if (!readChannelBytes(password->certificates[k], &bytes, &length)) return TV_WRONG_PASSWORD;
        const int loaded = loadPublicKey(&keys[k].key, bytes, length);
        secure_free(bytes);
        if (loaded != 0) return TV_INVALID;
        const size_t needed = publicKeySlotBytes(keys[k].key);
        if (needed == 0) return TV_INVALID;
        if (!findRun(table, uint32_t(slotsFor(needed + check)), kSlotPublicKey, slots, hidden, &keyRuns[k]))
            return TV_NO_SLOT_ROOM;
    }
    if (!hasPassword && password->certificateCount == 0) return TV_MISSING_ARGUMENT;
    if (testOnly) return TV_OK;

    // Records a written slot. A main volume's run gets its entries in the image with the exact
    // byte length; a hidden one gets a check block behind the slot and entries in the shadow
    // table, so the image's table does not show it.
    auto mark = [&](uint32_t first, size_t written, uint16_t type) {
        const uint32_t count = uint32_t(slotsFor(written + check));
        if (!hidden) {
            setEntry(slotTable(image), first, uint16_t(written), type);
            for (uint32_t i = 1; i < count; ++i) setEntry(slotTable(image), first + i, 0, kSlotPartial);
            return true;
        }
        if (!writeCheckBlock(slotAt(image, first) + written, block, image + kIvOffset)) return false;
        if (shadow) {
            setEntry(shadow, first, uint16_t(count * kSlotBytes), type);
            for (uint32_t i = 1; i < count; ++i) setEntry(shadow, first + i, 0, kSlotPartial);
        }
        return true;
    };

    if (hasPassword) {
        if (imageVersion(image) == 5) {
            const int derived = deriveHeaderKey(password, image, hashId, derivedKeyIterations(image));
            if (derived != TV_OK) return derived;
        } else {
            // Older headers use per-slot salts, which take no key files.
            if (password->keyFileCount) return TV_MISSING_ARGUMENT;
            // Clearing the flag sends writePasswordSlot down the branch with the slot's own salt,
            // even if the record was used with another header.
            password->derivedKeyValid = 0;
        }
        std::unique_ptr<CipherBase> library = newCipherLibrary();
        if (library->init(get32(block + kDbCipher), get32(block + kDbMode)) != kCipherSuccess)
            return TV_CIPHER_UNAVAILABLE;
        const uint32_t count = uint32_t(slotsFor(passwordBytes));
        size_t written = 0;
        const int result = writePasswordSlot(slotAt(image, passwordRun), kSlotBytes * count, block, hashId, password,
                                             *library, &written);
        if (result != TV_OK) return result;
        if (!mark(passwordRun, written, kSlotPassword)) return TV_INVALID;
    }
    for (uint32_t k = 0; k < password->certificateCount; ++k) {
        uint8_t* area = slotAt(image, keyRuns[k]);
        const size_t written = publicKeySlotBytes(keys[k].key);
        if (!writePublicKeySlot(block, keys[k].key, area) || !mark(keyRuns[k], written, kSlotPublicKey))
            return TV_INVALID;
    }
    return TV_OK;
}

// Starts each round afresh on the longer header until kImageBytes is reached. startLength stays at
// the first length, so that a round can tell which runs were in reach before the growth.
int QKGHOST_Header::storeDataBlock(uint8_t* image, const uint8_t* block, TVPasswordRecord* password, uint8_t* shadow,
                                   bool testOnly, bool encryptedMode) {
    const uint64_t startLength = length_;
    for (;;) {
        const int result = storeRound(image, startLength, block, password, shadow, testOnly, encryptedMode);
        if (result != TV_NO_SLOT_ROOM) return result;
        if (length_ + kLengthStep > kImageBytes) return TV_NO_SLOT_ROOM;
        length_ += kLengthStep;
    }
}

// Version 4 takes initHeader's older branch, so the password may not come with key files.
int QKGHOST_Header::initHeaderDefault(uint32_t cipherId, uint32_t sectorMode, uint64_t containerSize,
                                      const char* description, TVPasswordRecord* password) {
    return initHeader(cipherId, sectorMode, containerSize, description, password, 4, 128, kLegacyIterations, nullptr,
                      0);
}

// Fills primary_ with a plain header, stores a data block with a new volume key for the password,
// and leaves the same image in working_. Needs a password record, and a salt no longer than a
// slot.
int QKGHOST_Header::initHeader(uint32_t cipherId, uint32_t sectorMode, uint64_t containerSize, const char* description,
                               TVPasswordRecord* password, uint32_t version, uint32_t hashId, uint32_t iterations,
                               const uint8_t* salt, uint32_t saltLength) {
    if (!password || saltLength > kSlotBytes || (saltLength && !salt)) return TV_MISSING_ARGUMENT;
    // Otherwise the subtraction for the data size would wrap.
    if (containerSize < length_) return TV_INVALID;
    uint8_t* image = primary_;
    // Random bytes first, zeros over the digest-covered front after: free slots then hold noise,
    // as wiped ones do.
    random_fill(image, int64_t(length_));
    std::memset(image, 0, kDigestCoveredBytes);
    put32(image + kCipherOffset, cipherId);
    put32(image + kModeOffset, sectorMode);
    put32(image + kHashOffset, hashId);
    if (version == kNewestVersion) version = 5;
    put16(image + kVersionOffset, uint16_t(version));
    if (version >= 5) {
        put32(image + kIterationsOffset, iterations ? iterations : kDefaultIterations);
        // Without a given salt the random bytes already in slot 0 remain and the entry gets length
        // 1. Either way the entry is taken, so no data block is stored over the salt.
        if (saltLength) std::memcpy(slotAt(image, 0), salt, saltLength);
        setEntry(slotTable(image), 0, uint16_t(saltLength ? saltLength : 1), kSlotSalt);
        put16(image + kFormatLevelOffset, kFormatLevel);
    } else {
        put16(image + kFormatLevelOffset, 0);
        put32(image + kIterationsOffset, 3);
    }
    put64(image + kDataOffsetOffset, kMainDataOffset);
    // Rounds down to whole steps: room for 10.5 steps gives 10.
    put64(image + kDataSizeOffset, (containerSize - length_) / kLengthStep * kLengthStep);
    std::memcpy(image + kSignatureOffset, kSignature, kSignatureBytes);
    std::memcpy(image + kKeyGenIdOffset, kKeyGenId, kKeyGenIdBytes);
    if (description) writeDescription(image, description);

    std::unique_ptr<CipherBase> library = newCipherLibrary();
    if (library->init(cipherId, sectorMode) != kCipherSuccess) return TV_CIPHER_UNAVAILABLE;
    auto* block = static_cast<uint8_t*>(secure_alloc_zeroed(kDataBlockBytes));
    if (!block) return TV_NO_MEMORY;
    block[kDbUsedLength] = dataBlockUsedLength(sectorMode, library->info().keyBytes);
    block[kDbHash] = uint8_t(hashId);
    put32(block + kDbCipher, cipherId);
    put32(block + kDbMode, sectorMode);
    put64(block + kDbDataOffset, kMainDataOffset);
    put64(block + kDbDataSize, get64(image + kDataSizeOffset));
    // Too few seed-pool bytes for a new header is an invalid state, not a cancellation.
    int result = newVolumeKey(hashId, block + kDbKey) == TV_OK ? TV_OK : TV_INVALID;
    if (result == TV_OK) result = storeDataBlock(image, block, password, nullptr, false, false);
    if (result == TV_OK) {
        sealDigest(image, block);
        std::memcpy(working_, primary_, length_);
    }
    secure_free(block);
    return result;
}

// plainImage yields working_ only when primary_ holds no plain form, so the pointer itself tells
// that the header was encrypted.
void QKGHOST_Header::finishChange(uint8_t* image, const uint8_t* block) {
    sealDigest(image, block);
    if (image == working_) {
        std::memcpy(primary_, working_, kImageBytes);
        encryptImage(primary_, block);
    }
}

// The authorising password yields the data block that checks and renews the digest; the target
// yields the run to wipe and the data block to store again. The result stays in memory until the
// header is written.
int QKGHOST_Header::passwordWorker(PasswordChange mode, TVPasswordRecord* authorising, TVPasswordRecord* target,
                                   TVPasswordRecord* replacement) {
    if (mode != PasswordChange::change && mode != PasswordChange::add && mode != PasswordChange::remove)
        return TV_UNSUPPORTED_MODE;
    uint8_t* image = plainImage();
    if (!image) return TV_INVALID;
    if (!authorising || !target || !replacement) return TV_MISSING_ARGUMENT;
    auto* work = static_cast<SearchWork*>(secure_alloc_zeroed(2 * sizeof(SearchWork)));
    if (!work) return TV_NO_MEMORY;
    SearchWork& granted = work[0];
    SearchWork& found = work[1];
    int result = TV_OK;
    {
        CipherCrtLib library;
        SlotSearch search(authorising, nullptr, nullptr, &granted);
        if (!search.plain(image, length_, library)) result = search.failure();
    }
    // Checked before the change, as finishChange would otherwise put a matching digest on a
    // damaged header.
    if (result == TV_OK && !checkDigest(image, granted.dataBlock)) result = TV_DIGEST_MISMATCH;
    if (result == TV_OK) {
        CipherCrtLib library;
        SlotSearch search(target, nullptr, shadow_, &found);
        if (!search.plain(image, length_, library)) result = search.failure();
    }
    if (result == TV_OK) {
        const bool encryptedMode = image == working_;
        // The wipe comes first so that the replacement can use the freed slots; the data block
        // survives in found.
        if (mode != PasswordChange::add) wipeRun(image, found.run.first, found.run.count, shadow_);
        if (mode != PasswordChange::remove)
            result = storeDataBlock(image, found.dataBlock, replacement, shadow_, false, encryptedMode);
        // Runs even when the store failed, since the wipe may already have changed the image and
        // the digest has to match it.
        finishChange(image, granted.dataBlock);
    }
    secure_free(work);
    return result;
}

int QKGHOST_Header::addPassword(TVPasswordRecord* authorising, TVPasswordRecord* existing, TVPasswordRecord* added) {
    return passwordWorker(PasswordChange::add, authorising, existing, added);
}

int QKGHOST_Header::changePassword(TVPasswordRecord* authorising, TVPasswordRecord* old,
                                   TVPasswordRecord* replacement) {
    return passwordWorker(PasswordChange::change, authorising, old, replacement);
}

int QKGHOST_Header::removePassword(TVPasswordRecord* authorising, TVPasswordRecord* removed) {
    // Satisfies the check for a replacement; a removal reads nothing from it.
    TVPasswordRecord none{};
    return passwordWorker(PasswordChange::remove, authorising, removed, &none);
}

}  // namespace qkghost
