#include "engine/container/header/slot_search.h"

#include <cstdio>
#include <cstring>

#include "engine/container/engine_status.h"
#include "engine/container/header/header_crypto.h"
#include "engine/container/header/public_key_slot.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/sharing/share_set.h"

namespace qkghost {

namespace {

constexpr uint32_t kPerSlotHashes[] = {1, 2, 3, 8};  // MD5, SHA-1, RIPEMD-160, SHA-256
constexpr uint32_t kSearchIterations[] = {kDefaultIterations, kLegacyIterations};
constexpr uint32_t kAesId = 0xF0;
constexpr uint32_t kPassThroughId = 254;
constexpr uint32_t kWhirlpoolId = 129;
constexpr size_t kShareKept = 97;
constexpr uint64_t kSearchAnnouncement[2] = {6624, 41668};

uint64_t modeKeyBytes(const CipherAlgorithmInfo& info, uint32_t mode) {
    switch (mode) {
        case kSectorModeXts:
            return info.xtsKeyBytes;
        case kSectorModeCbc:
            return info.keyBytes;
        default:
            return info.lrwKeyBytes;
    }
}

const char* modeName(uint32_t mode) {
    switch (mode) {
        case kSectorModeXts:
            return "XTS";
        case kSectorModeCbc:
            return "CBC";
        default:
            return "LRW";
    }
}

// Whether an entry is tried in a mode: the modes its descriptor gives key
// bytes for (none for XTS with 8-byte blocks).
bool triedIn(const CipherAlgorithmInfo& info, uint32_t mode) {
    return info.containerId == kPassThroughId || modeKeyBytes(info, mode) != 0;
}

size_t searchSlotsFor(size_t bytes) { return (bytes + kSlotBytes - 1) / kSlotBytes; }

// Registry order with Whirlpool first.
uint32_t derivedSearchHashes(uint32_t* out) {
    uint32_t count = 0;
    out[count++] = kWhirlpoolId;
    for (const HashRegistryEntry& entry : hashRegistry)
        if (entry.create && entry.id != kWhirlpoolId) out[count++] = entry.id;
    return count;
}

// One key prepared for many sector runs (the share entries of a slot).
class PreparedKey {
public:
    PreparedKey(CipherBase& library, const uint8_t* key) : library_(library) {
        const uint8_t* table = cipher_zero_sector_table();
        if (library.info().containerId == kPlainContainerId)
            code_ = kCipherSuccess;
        else if (!table)
            code_ = kCipherNoMemory;
        else
            code_ = library.prepareKey(key, kVolumeKeyBytes, table, &context_);
    }
    ~PreparedKey() {
        if (context_) library_.releaseKey(context_);
    }
    PreparedKey(const PreparedKey&) = delete;
    PreparedKey& operator=(const PreparedKey&) = delete;

    int32_t decrypt(uint64_t sector, uint8_t* data, size_t length) {
        if (code_ != kCipherSuccess) return code_;
        return cipher_decrypt_sectors(&library_, context_, sector, data, data, length, library_.mode());
    }

private:
    CipherBase& library_;
    CipherKeyContext* context_ = nullptr;
    int32_t code_;
};

}  // namespace

SlotSearch::SlotSearch(TVPasswordRecord* password, cProgressActor* progress, uint8_t* shadow, SearchWork* work)
    : password_(password), progress_(progress), shadow_(shadow), work_(work), keys_(password), privateKeys_(password) {}

int SlotSearch::failure() const {
    if (refusal_) return refusal_;
    if (exception_ || libraryCode_ == kCipherUnknownAlg) return TV_CIPHER_UNAVAILABLE;
    return TV_WRONG_PASSWORD;
}

bool SlotSearch::decrypt(CipherBase& library, const uint8_t* key, uint64_t sector, uint8_t* data, size_t length) {
    int32_t code = 0;
    if (cryptRun(library, 0, key, sector, nullptr, data, length, &code)) return true;
    exception_ = true;
    libraryCode_ = code;
    return false;
}

bool SlotSearch::plain(const uint8_t* image, uint64_t length, CipherBase& library) {
    const uint32_t slots = tableSlotCount(length);
    if (slots == 0) return false;
    const int32_t code = library.init(get32(image + kCipherOffset), get32(image + kModeOffset));
    if (code != kCipherSuccess) {
        libraryCode_ = code;
        return false;
    }
    const uint32_t hashId = imageHash(image);
    if (imageVersion(image) == 5) {
        const int derived = deriveHeaderKey(password_, image, hashId, derivedKeyIterations(image));
        if (derived == TV_CHANNEL_ERROR) {
            refusal_ = derived;
            return false;
        }
    } else {
        // Older headers protect slots with per-slot salts, which take no key
        // files: refuse them rather than open the slot with the password alone.
        password_->derivedKeyValid = 0;
        if (password_->keyFileCount) {
            refusal_ = TV_MISSING_ARGUMENT;
            return false;
        }
    }
    const uint8_t* table = slotTable(image);
    for (uint32_t i = 0; i < slots; ++i) {
        const uint16_t type = entryType(table, i);
        if (type == kSlotPartial || type == kSlotSalt) continue;
        uint32_t run = 1;
        if (type == kSlotEmpty)
            while (i + run < slots && entryType(table, i + run) == kSlotEmpty) ++run;
        else
            while (i + run < slots && entryType(table, i + run) == kSlotPartial) ++run;
        if (tryRun(image, i, run, type, hashId, library)) {
            if (!accepted()) return false;
            markShadow(image);
            return true;
        }
        if (exception_) return false;
    }
    return false;
}

bool SlotSearch::tryRun(const uint8_t* image, uint32_t start, uint32_t slots, uint32_t type, uint32_t hashId,
                        CipherBase& library) {
    const uint8_t* content = image + kSlotsOffset + kSlotBytes * start;
    const size_t available = kSlotBytes * slots;
    size_t used = 0;
    switch (type) {
        case kSlotPassword:
            used = openPassword(content, available, hashId, library);
            break;
        case kSlotPublicKey:
            used = openPublicKeySlot(content, available, privateKeys_, work_->dataBlock);
            break;
        case kSlotShamir:
            used = openShamir(content, available, hashId, library);
            break;
        case kSlotEmpty:
            type = kSlotPassword;
            used = openPassword(content, available, hashId, library);
            if (!used && !exception_) {
                type = kSlotPublicKey;
                used = openPublicKeySlot(content, available, privateKeys_, work_->dataBlock);
            }
            if (!used && !exception_) {
                type = kSlotShamir;
                used = openShamir(content, available, hashId, library);
            }
            break;
        default:
            return false;
    }
    if (used == 0 || used > available) return false;
    const uint8_t* block = work_->dataBlock;
    if (get64(block + kDbDataOffset) != kMainDataOffset) {
        const size_t check = checkBlockBytes(digestSize(block[kDbHash]));
        if (available - used < check || !verifyCheckBlock(content + used, block, image + kIvOffset)) return false;
        used += check;
    }
    work_->run = {start, uint32_t(searchSlotsFor(used)), type};
    return true;
}

size_t SlotSearch::openPassword(const uint8_t* content, size_t length, uint32_t hashId, CipherBase& library) {
    if (length < kSaltedSlotBytes) return 0;
    WipedOnExit<uint8_t[160]> plain;
    if (password_->derivedKeyValid) {
        const int size = digestSize(hashId);
        const size_t span = digestSpan(size);
        const size_t encrypted = size > 32 ? 160 : 128;
        std::memcpy(plain.value, content, encrypted);
        if (!decrypt(library, password_->derivedKey, get64(content + encrypted), plain.value, encrypted)) return 0;
        if (!digestMatches(hashId, plain.value, kDataBlockBytes, plain.value + 96, span)) return 0;
        std::memcpy(work_->dataBlock, plain.value, kDataBlockBytes);
        return size > 32 ? kLongSlotBytes : kShortSlotBytes;
    }
    if (password_->keyFileCount) return 0;
    WipedOnExit<uint8_t[64]> key;
    if (!keys_.key(content, hashId, kLegacyIterations, key.value)) return 0;
    std::memcpy(plain.value, content + kSlotSaltBytes, 128);
    if (!decrypt(library, key.value, get64(content + 136), plain.value, 128)) return 0;
    if (!digestMatches(hashId, plain.value, kDataBlockBytes, plain.value + 96, 32)) return 0;
    std::memcpy(work_->dataBlock, plain.value, kDataBlockBytes);
    return kSaltedSlotBytes;
}

size_t SlotSearch::openShamir(const uint8_t* content, size_t length, uint32_t hashId, CipherBase& library) {
    const size_t entryBytes = digestSize(hashId) > 32 ? kLongSlotBytes : kShortSlotBytes;
    const size_t span = entryBytes == kShortSlotBytes ? 32 : 64;
    if (length < kDataBlockBytes + entryBytes) return 0;
    const size_t present = (length - kDataBlockBytes) / entryBytes;
    WipedOnExit<uint8_t[64]> key;
    if (!keys_.key(content + 82, hashId, 1, key.value)) return 0;

    cSecureBytes kept;
    WipedOnExit<uint8_t[kDataBlockBytes + 112]> covered;  // public bytes, then the entry's bytes 0-111
    std::memcpy(covered.value, content, kDataBlockBytes);
    WipedOnExit<uint8_t[176]> entry;
    PreparedKey shareKey(library, key.value);
    size_t limit = present;
    for (size_t i = 0; i < limit; ++i) {
        std::memcpy(entry.value, content + kDataBlockBytes + i * entryBytes, entryBytes);
        if (const int32_t code = shareKey.decrypt(i, entry.value, entryBytes); code != kCipherSuccess) {
            exception_ = true;
            libraryCode_ = code;
            return 0;
        }
        std::memcpy(covered.value + kDataBlockBytes, entry.value, 112);
        if (!digestMatches(entry.value[96], covered.value, sizeof covered.value, entry.value + 112, span)) continue;
        if (kept.length() == 0 && entry.value[2] < limit) limit = entry.value[2];
        if (kept.append(entry.value, int32_t(kShareKept)) != int32_t(kShareKept)) return 0;
    }
    if (kept.length() == 0) return 0;
    const uint8_t* first = kept.data();
    const uint32_t threshold = first[1];
    if (threshold == 0) return 0;

    scoped_shareset shares;
    if (shareset_create(&shares.set, threshold) != 0) return 0;
    WipedOnExit<uint8_t[91]> prime;
    prime.value[0] = first[3];
    std::memcpy(prime.value + 1, content, kDataBlockBytes);
    if (bignum_from_bytes(&shares.set->prime, prime.value, sizeof prime.value) != 0) return 0;
    const size_t keptCount = size_t(kept.length()) / kShareKept;
    for (size_t i = 0; i < keptCount && shares.set->count < threshold; ++i) {
        const uint8_t* share = kept.data() + i * kShareKept;
        scoped_bignum x, y;
        if (bignum_set_word(&x.n, share[4]) != 0 || bignum_from_bytes(&y.n, share + 5, 91) != 0) return 0;
        const int added = shareset_add_point(shares.set, &x.n, &y.n);
        if (added == 3) return 0;
    }
    if (shares.set->count < threshold) return 0;
    if (shareset_reconstruct(shares.set, work_->dataBlock, kDataBlockBytes) != 0) return 0;
    return length;
}

bool SlotSearch::accepted() {
    if (!progress_) return true;
    return progress_->step(false) && progress_->beginStage("Password is accepted!");
}

void SlotSearch::markShadow(const uint8_t* image) {
    if (!shadow_ || !hasSignature(image) || get64(work_->dataBlock + kDbDataOffset) == kMainDataOffset) return;
    const SlotRun& run = work_->run;
    setEntry(shadow_, run.first, uint16_t(run.count * kSlotBytes), uint16_t(run.type));
    for (uint32_t i = 1; i < run.count; ++i) setEntry(shadow_, run.first + i, 0, kSlotPartial);
}

bool SlotSearch::reportTrial(uint32_t slot, uint32_t end, bool perSlot, const CipherAlgorithmInfo* algorithms,
                             uint32_t algorithmIndex, uint32_t algorithmCount, uint32_t mode, uint32_t hashIndex,
                             uint32_t hashCount, uint32_t hashId) {
    if (!progress_) return true;
    const char* hashName = pgp_GetHashName(hashId);
    char text[256];
    std::snprintf(text, sizeof text, "Slot (%d/%d) %s%sAlgorithm (%d/%d) %.16s(%s)%sHash (%d/%d) %s", int(slot + 1),
                  int(end), perSlot ? "V8" : "", "\n", int(algorithmIndex + 1), int(algorithmCount),
                  algorithms[algorithmIndex].name, modeName(mode), "\n", int(hashIndex + 1), int(hashCount),
                  hashName ? hashName : "");
    if (progress_->notify(text, 0, 0) == 0) return true;
    progress_->cancel();
    cancelled_ = true;
    return false;
}

bool SlotSearch::perSlotTrials(const uint8_t* image, uint32_t from, uint32_t to, uint32_t end,
                               const CipherAlgorithmInfo* algorithms, uint32_t algorithmCount, CipherBase& library) {
    const uint32_t hashCount = sizeof kPerSlotHashes / sizeof kPerSlotHashes[0];
    for (uint32_t slot = from; slot < to; ++slot)
        for (uint32_t a = 0; a < algorithmCount; ++a)
            for (uint32_t mode : kSearchModes) {
                const CipherAlgorithmInfo& info = algorithms[a];
                if (!triedIn(info, mode)) continue;
                if (library.init(info.containerId, mode) != kCipherSuccess) continue;
                for (uint32_t h = 0; h < hashCount; ++h) {
                    password_->derivedKeyValid = 0;
                    if (!reportTrial(slot, end, true, algorithms, a, algorithmCount, mode, h, hashCount,
                                     kPerSlotHashes[h]))
                        return false;
                    if (tryRun(image, slot, end - slot, kSlotEmpty, kPerSlotHashes[h], library)) return true;
                    if (exception_) return false;
                }
            }
    return false;
}

bool SlotSearch::derivedTrials(const uint8_t* image, uint32_t from, uint32_t to, uint32_t end,
                               const CipherAlgorithmInfo* algorithms, uint32_t algorithmCount, CipherBase& library) {
    uint32_t hashes[hashRegistrySize + 1];
    const uint32_t hashCount = derivedSearchHashes(hashes);
    for (uint32_t h = 0; h < hashCount; ++h)
        for (uint32_t iterations : kSearchIterations) {
            const int derived = deriveHeaderKey(password_, image, hashes[h], iterations);
            if (derived == TV_CHANNEL_ERROR) {
                refusal_ = derived;
                return false;
            }
            if (derived != TV_OK) continue;
            for (uint32_t slot = from; slot < to; ++slot)
                for (uint32_t a = 0; a < algorithmCount; ++a)
                    for (uint32_t mode : kSearchModes) {
                        const CipherAlgorithmInfo& info = algorithms[a];
                        if (!triedIn(info, mode)) continue;
                        if (library.init(info.containerId, mode) != kCipherSuccess) continue;
                        if (!reportTrial(slot, end, false, algorithms, a, algorithmCount, mode, h, hashCount,
                                         hashes[h]))
                            return false;
                        if (tryRun(image, slot, end - slot, kSlotEmpty, hashes[h], library)) return true;
                        if (exception_) return false;
                    }
        }
    return false;
}

bool SlotSearch::encrypted(const uint8_t* image, uint64_t length, CipherBase& library) {
    const uint32_t slots = rawSlotCount(length);
    if (slots == 0) return false;
    CipherAlgorithmInfo* algorithms = nullptr;
    uint32_t count = 0;
    const int32_t code = library.listAlgorithms(&algorithms, &count);
    if (code != kCipherSuccess) {
        libraryCode_ = code;
        return false;
    }
    if (count >= 2)
        for (uint32_t i = 0; i < count; ++i)
            if (algorithms[i].containerId == kAesId) {
                std::swap(algorithms[0], algorithms[i]);
                break;
            }
    if (progress_) progress_->reserved6(kSearchAnnouncement[0], kSearchAnnouncement[1]);
    // Slots with per-slot salts take no key files; with key files only
    // derived-key slots can be the ones meant.
    const bool perSlot = password_->keyFileCount == 0;
    const uint32_t firstEnd = slots < kSlotsInFirstBlock ? slots : kSlotsInFirstBlock;
    bool found = perSlot && perSlotTrials(image, 0, 1, firstEnd, algorithms, count, library);
    auto goOn = [&] { return !found && !exception_ && !cancelled_ && !refusal_; };
    // A trial's run reaches to the end of its phase.
    if (goOn()) found = derivedTrials(image, 1, firstEnd, firstEnd, algorithms, count, library);
    if (goOn() && perSlot) found = perSlotTrials(image, 1, firstEnd, firstEnd, algorithms, count, library);
    if (goOn()) found = derivedTrials(image, firstEnd, slots, slots, algorithms, count, library);
    if (goOn() && perSlot) found = perSlotTrials(image, firstEnd, slots, slots, algorithms, count, library);
    library.freeAlgorithmList(algorithms, count);
    return found && accepted();
}

}  // namespace qkghost
