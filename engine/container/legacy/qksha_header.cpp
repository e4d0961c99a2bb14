/*
 * Reads, creates, changes and saves a container header made of one sector and, for hashed kinds, a
 * key record with password slots. An object works on its own copies of both, which must be filled
 * by loading or by initialising before other calls make sense. To open a volume, a password is
 * hashed to a key, the key finds a slot, and the slot yields a KeyInfo from which the volume
 * description and the cipher's key context are made. Password changes edit the record in memory
 * and renew its digest; nothing reaches the channel until the header is saved.
 */
#include "engine/container/legacy/qksha_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/container/engine_status.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/legacy/qksha_keys.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/secure_bytes.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/base/unicode.h"
#include "engine/crypto/base/wiped.h"
#include "engine/crypto/ciphers/random_fill.h"
#include "engine/crypto/container/registered_library.h"

using namespace qksha;

namespace {

// Lets a CipherOwner delete the cipher on each early return; release() passes it to the caller on
// success.
struct CipherDeleter {
    void operator()(CipherBase* cipher) const { delete cipher; }
};
using CipherOwner = std::unique_ptr<CipherBase, CipherDeleter>;

bool fieldIs(const uint8_t* field, const char* text, size_t length) { return std::memcmp(field, text, length) == 0; }

// The bound keeps the scan inside the text array when it holds no zero byte.
uint64_t passwordLength(const TVPasswordRecord* password) { return strnlen(password->text, sizeof password->text); }

}  // namespace

QKSHA_Header::~QKSHA_Header() {
    secure_wipe(sector_, sizeof sector_);
    secure_wipe(record_, sizeof record_);
}

// Both buffers are checked before either is copied, so a refused header leaves the object as it
// was. record may be null only for the kind without a record.
bool QKSHA_Header::load(const uint8_t* sector, const uint8_t* record) {
    if (!fieldIs(sector + kSignatureOffset, kSignature, kSignatureBytes)) return false;
    const uint32_t kind = load_le32(sector + kHashKindOffset);
    if (kind != kHashKindNoRecord) {
        if (kind != kHashKindSha1 && kind != kHashKindSha256) return false;
        if (!record || !record_check(record)) return false;
    }
    std::memcpy(sector_, sector, sizeof sector_);
    // Zeros stand in for the missing record, so later reads of its fields give 0 and not leftovers
    // of an earlier load.
    if (kind == kHashKindNoRecord)
        std::memset(record_, 0, sizeof record_);
    else
        std::memcpy(record_, record, sizeof record_);
    return true;
}

uint32_t QKSHA_Header::hashKind() const { return load_le32(sector_ + kHashKindOffset); }

// The sector's cipher id counts only when there is no record and the sector carries the created
// key-generator id. In other cases the record's id is used, which reads as 0 when load has zeroed
// the record.
uint32_t QKSHA_Header::effectiveCipherId() const {
    if (hashKind() == kHashKindNoRecord && fieldIs(sector_ + kKeyGenIdOffset, kKeyGenIdCreated, kKeyGenIdBytes))
        return load_le32(sector_ + kCipherIdOffset);
    return load_le32(record_ + kRecordCipherOffset);
}

// Returns null when the cipher cannot be set up for CBC; otherwise the caller owns the object.
CipherBase* QKSHA_Header::setUpCipher() {
    CipherOwner cipher(cipher_new_object());
    if (cipher->init(effectiveCipherId(), kSectorModeCbc) != kCipherSuccess) return nullptr;
    return cipher.release();
}

// The hash is the one the record names, so the record must be filled before a password key is
// made.
int QKSHA_Header::passwordKey(const TVPasswordRecord* password, uint64_t length, uint8_t key[64]) const {
    if (!password) return TV_MISSING_ARGUMENT;
    return password_key(record_hash_tag(record_), reinterpret_cast<const uint8_t*>(password->text), length, key);
}

// Hashes the password and lets find_slot look for the slot it opens. slot and keyBlock may be
// null: unlock passes no slot, changeSlots no key block. The password key is wiped on return.
int QKSHA_Header::findPassword(CipherBase* cipher, TVPasswordRecord* password, KeyInfo* info, unsigned* slot,
                               uint8_t* keyBlock) {
    if (!password) return TV_MISSING_ARGUMENT;
    WipedOnExit<uint8_t[64]> key;
    const int r = passwordKey(password, passwordLength(password), key.value);
    if (r != TV_OK) return r;
    return find_slot(cipher, record_, key.value, info, slot, keyBlock);
}

// Needs no password, as it reads just the stored fields. It reports the sector's cipher id, which
// can differ from effectiveCipherId.
void QKSHA_Header::getVolumeInfo(TVVolumeInfo* info) {
    if (!info) return;
    info->cipherId = load_le32(sector_ + kCipherIdOffset);
    info->sectorMode = kSectorModeCbc;
    info->hashId = record_hash_tag(record_);
    // The cast comes before the multiplication so the size is computed in 64 bits.
    info->dataSize = uint64_t(load_le32(sector_ + kTotalSectorsOffset)) * ::kSectorBytes;
    info->dataOffset = load_le32(sector_ + kDataOffsetOffset);
    std::memset(info->description, 0, sizeof info->description);
    std::memcpy(info->description, sector_ + kDescriptionOffset, kDescriptionBytes);
}

// Writes the volume's place and parameters for the part that the key opens. hiddenStart must not
// exceed the sector count, or the subtraction wraps; describe checks this first.
void QKSHA_Header::fillInfo(const KeyInfo& key, TVVolumeInfo* info) const {
    const uint64_t totalSectors = load_le32(sector_ + kTotalSectorsOffset);
    info->cipherId = effectiveCipherId();
    info->sectorMode = kSectorModeCbc;
    info->hashId = record_hash_tag(record_);
    info->hidden = key.hidden;
    info->sectorNumberPlusOne = load_le16(sector_ + kSectorFormOffset) != 0 ? 1 : 0;
    std::memset(info->description, 0, sizeof info->description);
    if (key.hidden) {
        // The hidden part runs from its start to the end of the volume: with 1000 sectors and a
        // start of 600, it begins at sector 600 and is 400 sectors long. Its description stays
        // empty.
        info->dataOffset = uint64_t(key.hiddenStart) * ::kSectorBytes;
        info->dataSize = (totalSectors - key.hiddenStart) * ::kSectorBytes;
    } else {
        // This field is used as it is stored, while sector counts are multiplied by the sector
        // size.
        info->dataOffset = load_le32(sector_ + kDataOffsetOffset);
        info->dataSize = totalSectors * ::kSectorBytes;
        std::memcpy(info->description, sector_ + kDescriptionOffset, kDescriptionBytes);
    }
}

// A plain container succeeds without a look at the password, and key and keyBlock are then left
// untouched.
int QKSHA_Header::unlock(CipherBase* cipher, TVPasswordRecord* password, KeyInfo* key, uint8_t* keyBlock) {
    if (effectiveCipherId() == kPlainContainerId) return TV_OK;
    return findPassword(cipher, password, key, nullptr, keyBlock);
}

// Turns an opened key into the caller's volume info with a single extent. The optional dataBlock
// receives the raw KeyInfo bytes, the form that decodeKeyFromDataBlock takes back.
int QKSHA_Header::describe(const KeyInfo& key, TVVolumeInfo* info, cSecureBytes* dataBlock) const {
    // A start equal to the sector count is let through and gives a hidden part of size 0.
    if (key.hidden && key.hiddenStart > load_le32(sector_ + kTotalSectorsOffset)) return TV_INVALID;
    fillInfo(key, info);
    // The old list is released and replaced, so info->extents must be valid or null on entry.
    extent_list_free(info->extents);
    info->extents = extent_list_new();
    if (!info->extents || extent_list_add(info->extents, info->dataOffset, info->dataSize) != EXTENT_OK)
        return TV_NO_MEMORY;
    if (dataBlock && dataBlock->assign(&key, sizeof key) == nullptr) return TV_NO_MEMORY;
    return TV_OK;
}

int QKSHA_Header::verifyPassword(TVPasswordRecord* password, TVVolumeInfo* info, cProgressActor*,
                                 cSecureBytes* dataBlock) {
    if (!info) return TV_MISSING_ARGUMENT;
    CipherOwner cipher(setUpCipher());
    if (!cipher) return TV_CIPHER_UNAVAILABLE;
    WipedOnExit<KeyInfo> key;
    // No key block is asked for, since checking a password prepares no key context.
    const int r = unlock(cipher.get(), password, &key.value, nullptr);
    return r == TV_OK ? describe(key.value, info, dataBlock) : r;
}

int QKSHA_Header::prepareKey(CipherBase* cipher, const KeyInfo& key, const uint8_t* keyBlock,
                             CipherKeyContext** keyHandle) {
    *keyHandle = nullptr;
    // A plain container has no key context: the handle stays null and the answer is still TV_OK.
    if (effectiveCipherId() == kPlainContainerId) return TV_OK;
    return cipher->prepareKey(key.masterKey, kMasterKeyBytes, keyBlock, keyHandle) == kCipherSuccess ? TV_OK
                                                                                                     : TV_NO_MEMORY;
}

// Opens the header by password and hands out a ready cipher with its key context. On failure the
// cipher is deleted here and *cipher is not written.
int QKSHA_Header::decodeKey(TVPasswordRecord* password, TVVolumeInfo* info, CipherKeyContext** keyHandle,
                            CipherBase** cipher, cSecureBytes* dataBlock) {
    if (!info || !keyHandle || !cipher) return TV_MISSING_ARGUMENT;
    CipherOwner object(setUpCipher());
    if (!object) return TV_CIPHER_UNAVAILABLE;
    WipedOnExit<KeyInfo> key;
    WipedOnExit<uint8_t[kKeyBlockBytes]> keyBlock;
    int r = unlock(object.get(), password, &key.value, keyBlock.value);
    if (r == TV_OK) r = describe(key.value, info, dataBlock);
    // The key context is made last, so no later step can fail and leave it without an owner.
    if (r == TV_OK) r = prepareKey(object.get(), key.value, keyBlock.value, keyHandle);
    if (r == TV_OK) *cipher = object.release();
    return r;
}

int QKSHA_Header::decodeKeyFromDataBlock(const uint8_t* dataBlock, uint64_t dataBlockSize, TVVolumeInfo* info,
                                         CipherKeyContext** keyHandle, CipherBase** cipher) {
    // The size must match exactly, because the bytes are copied straight over a KeyInfo.
    if (!dataBlock || !info || !keyHandle || !cipher || dataBlockSize != sizeof(KeyInfo)) return TV_MISSING_ARGUMENT;
    CipherOwner object(setUpCipher());
    if (!object) return TV_CIPHER_UNAVAILABLE;
    WipedOnExit<KeyInfo> key;
    std::memcpy(&key.value, dataBlock, sizeof key.value);
    WipedOnExit<uint8_t[kKeyBlockBytes]> keyBlock;
    if (effectiveCipherId() != kPlainContainerId) {
        // The cipher works on a copy, so the record keeps its stored key block. This replaces the
        // block that find_slot delivers when a password is used.
        std::memcpy(keyBlock.value, record_ + kKeyBlockOffset, kKeyBlockBytes);
        // cryptSectors reports failure by exception; it becomes a status code here, and the
        // holders wipe key and key block on the way out.
        try {
            object->cryptSectors(key.value.sectorSeed, 0, key.value.masterKey, kMasterKeyBytes, nullptr, keyBlock.value,
                                 kKeyBlockBytes);
        } catch (const CipherException&) {
            return TV_NO_MEMORY;
        }
    }
    int r = describe(key.value, info, nullptr);
    if (r == TV_OK) r = prepareKey(object.get(), key.value, keyBlock.value, keyHandle);
    if (r == TV_OK) *cipher = object.release();
    return r;
}

// Fills the sector, then the record, and last seals a new master key into a slot for the password.
// The later steps read fields that the earlier ones store, so the order matters.
int QKSHA_Header::initHeaderDefault(uint32_t cipherId, uint32_t sectorMode, uint64_t containerSize,
                                    const char* description, TVPasswordRecord* password) {
    if (!password) return TV_MISSING_ARGUMENT;
    // The sector count is a 32-bit field: a larger volume cannot be described.
    if (containerSize / ::kSectorBytes > UINT32_MAX) return TV_INVALID;
    std::memset(sector_ + kSignatureBytes, kCreationFill, sizeof sector_ - kSignatureBytes);
    const uint8_t jump[] = {0xEB, 0x3C, 0x90};
    std::memcpy(sector_ + kJumpOffset, jump, sizeof jump);
    std::memcpy(sector_ + kSignatureOffset, kSignature, kSignatureBytes);
    std::memcpy(sector_ + kKeyGenIdOffset, kKeyGenIdCreated, kKeyGenIdBytes);
    store_le32(sector_ + kRecordLengthOffset, kRecordBytes);
    store_le32(sector_ + kDataOffsetOffset, kCreatedDataOffset);
    store_le32(sector_ + kTotalSectorsOffset, uint32_t(containerSize / ::kSectorBytes));
    store_le32(sector_ + kCipherIdOffset, cipherId);
    // This kind makes load demand a record, and it makes effectiveCipherId read the cipher from
    // that record.
    store_le32(sector_ + kHashKindOffset, kHashKindSha256);
    store_le16(sector_ + kSectorFormOffset, kCreatedSectorForm);
    std::memset(sector_ + kDescriptionOffset, 0, kDescriptionBytes);
    // A longer description is cut at the field size, and one that fills the field has no zero byte
    // behind it.
    if (description) std::memcpy(sector_ + kDescriptionOffset, description, strnlen(description, kDescriptionBytes));

    // Random bytes go in first and the known fields are written over them, so slots not yet used
    // hold random data.
    random_fill(record_, sizeof record_);
    std::memcpy(record_ + kTagOffset, kCreatedTag, kTagBytes);
    store_le32(record_ + kVersionOffset, 1);
    store_le32(record_ + kRecordCipherOffset, cipherId);
    store_le32(record_ + kHashTagOffset, kHashTagSha256);
    store_le32(record_ + kRecordLengthField, kRecordBytes);
    store_le32(record_ + kSlotSizeField, kSlotBytes);
    store_le32(record_ + kSlotCountField, kSlotCount);
    store_le32(record_ + kConstantTwoField, 2);
    // The random fill also reached the slot states, so each slot must be marked free before one
    // can be taken.
    for (unsigned k = 0; k < kSlotCount; ++k) set_slot_state(record_, k, kStateFree);
    // The digest follows the last field written, because load refuses a record that does not pass
    // record_check.
    int r = record_update_digest(record_);
    if (r != TV_OK) return r;

    if (sectorMode != kSectorModeCbc) return TV_CIPHER_UNAVAILABLE;
    // setUpCipher takes the cipher id from the record, so the record must be filled by now.
    CipherOwner cipher(setUpCipher());
    if (!cipher) return TV_CIPHER_UNAVAILABLE;
    WipedOnExit<KeyInfo> key;
    r = master_key(kHashTagSha256, key.value.masterKey);
    if (r != TV_OK) return r;
    WipedOnExit<uint8_t[64]> passwordKeyBytes;
    // The key is made with the hash tag stored in the record above.
    r = passwordKey(password, passwordLength(password), passwordKeyBytes.value);
    if (r != TV_OK) return r;
    return add_slot(cipher.get(), record_, key.value, passwordKeyBytes.value);
}

int QKSHA_Header::initHeader(uint32_t cipherId, uint32_t sectorMode, uint64_t containerSize, const char* description,
                             TVPasswordRecord* password, uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t) {
    return initHeaderDefault(cipherId, sectorMode, containerSize, description, password);
}

// Adds a password slot whose KeyInfo points at a hidden part. It gets its own master key, and
// nothing is added for a plain container.
int QKSHA_Header::addHiddenPart(const TVExtentList* extents, const uint8_t*, uint64_t, TVPasswordRecord* password) {
    if (effectiveCipherId() == kPlainContainerId) return TV_OK;
    CipherOwner cipher(setUpCipher());
    if (!cipher) return TV_CIPHER_UNAVAILABLE;
    WipedOnExit<KeyInfo> key;
    int r = master_key(record_hash_tag(record_), key.value.masterKey);
    if (r != TV_OK) return r;
    // The hidden part starts at its first extent.
    if (!extents || !extents->first || !password) return TV_MISSING_ARGUMENT;
    key.value.hidden = 1;
    // The byte offset is rounded down to a whole sector: a start inside sector 600 gives 600.
    // Further extents are not used.
    key.value.hiddenStart = uint32_t(extents->first->extent.start / ::kSectorBytes);
    // The start also replaces four bytes of the master key, so this must be done before the slot
    // is sealed.
    store_le32(key.value.masterKey + kHiddenStartOffset, key.value.hiddenStart);
    WipedOnExit<uint8_t[64]> passwordKeyBytes;
    // The length is capped at the size of the text array, so the key is not made from bytes behind
    // it.
    r = passwordKey(password, std::min<uint64_t>(password->textLength, sizeof password->text), passwordKeyBytes.value);
    if (r != TV_OK) return r;
    // Every failure of add_slot is reported as a lack of slot room.
    return add_slot(cipher.get(), record_, key.value, passwordKeyBytes.value) == TV_OK ? TV_OK : TV_NO_SLOT_ROOM;
}

// Does the work of adding, changing and removing passwords. A password must first open a slot: the
// authorising one for an addition, the target for a change or removal. The KeyInfo found there is
// then sealed under the new password, so the volume's master key stays the same and its data need
// not be encrypted again.
int QKSHA_Header::changeSlots(SlotChange change, TVPasswordRecord* authorising, TVPasswordRecord* target,
                              TVPasswordRecord* replacement) {
    // A header without a key record has no slots to change.
    if (hashKind() == kHashKindNoRecord) return TV_OK;
    // The record is checked before the edit, since renewing the digest afterwards would make a
    // damaged record look intact.
    if (!record_check(record_)) return TV_DIGEST_MISMATCH;
    CipherOwner cipher(setUpCipher());
    if (!cipher) return TV_CIPHER_UNAVAILABLE;
    if (effectiveCipherId() == kPlainContainerId) return TV_OK;
    // A change or removal works on the slot of the password it names; the
    // authorising password's own slot when it names none.
    if (!target || target->text[0] == 0) target = authorising;
    WipedOnExit<KeyInfo> key;
    unsigned slot = 0;
    int r = findPassword(cipher.get(), change == SlotChange::Add ? authorising : target, &key.value, &slot, nullptr);
    if (r != TV_OK) return r;
    if (change == SlotChange::Remove) {
        // Overwriting the slot with random bytes destroys the sealed key; marking it free alone
        // would leave that key in the record.
        random_fill(slot_at(record_, slot), kSlotBytes);
        set_slot_state(record_, slot, kStateFree);
        return record_update_digest(record_);
    }
    WipedOnExit<uint8_t[64]> newKey;
    // A null replacement gets length 0 here and is then refused by passwordKey with
    // TV_MISSING_ARGUMENT.
    r = passwordKey(replacement, replacement ? passwordLength(replacement) : 0, newKey.value);
    if (r != TV_OK) return r;
    if (change == SlotChange::Add) return add_slot(cipher.get(), record_, key.value, newKey.value);
    // The slot that the target opened is sealed anew in place, so a change needs no free slot.
    r = seal_slot(cipher.get(), record_hash_tag(record_), key.value, newKey.value, record_, slot);
    return r == TV_OK ? record_update_digest(record_) : r;
}

// No target is passed, because an addition is allowed by the authorising password alone.
int QKSHA_Header::addPassword(TVPasswordRecord* authorising, TVPasswordRecord*, TVPasswordRecord* added) {
    return changeSlots(SlotChange::Add, authorising, nullptr, added);
}

int QKSHA_Header::changePassword(TVPasswordRecord* authorising, TVPasswordRecord* old, TVPasswordRecord* replacement) {
    return changeSlots(SlotChange::Change, authorising, old, replacement);
}

int QKSHA_Header::removePassword(TVPasswordRecord* authorising, TVPasswordRecord* removed) {
    return changeSlots(SlotChange::Remove, authorising, removed, nullptr);
}

// These operations have no form in this format; they answer TV_UNSUPPORTED_MODE and leave sector
// and record alone.
int QKSHA_Header::removePublicKeyUser(const uint8_t*, uint64_t) { return TV_UNSUPPORTED_MODE; }
int QKSHA_Header::addPublicKeyUser(const uint8_t*, uint64_t, bool) { return TV_UNSUPPORTED_MODE; }
int QKSHA_Header::encryptHeader(TVPasswordRecord*) { return TV_UNSUPPORTED_MODE; }
int QKSHA_Header::decryptHeader(TVPasswordRecord*) { return TV_UNSUPPORTED_MODE; }
int QKSHA_Header::encryptHeaderWithDataBlock(const uint8_t*, uint64_t) { return TV_UNSUPPORTED_MODE; }
int QKSHA_Header::decryptHeaderWithDataBlock(const uint8_t*, uint64_t) { return TV_UNSUPPORTED_MODE; }
int QKSHA_Header::writeKeyBlockBackup(iChannel*, int) { return TV_UNSUPPORTED_MODE; }
int QKSHA_Header::wipeHeader() { return TV_UNSUPPORTED_MODE; }

bool QKSHA_Header::isHeaderDamaged() { return false; }

// The signature alone is not enough: the key-generator id must be one of the two that setKeyGenId
// writes.
bool QKSHA_Header::isHeaderValid() {
    return fieldIs(sector_ + kSignatureOffset, kSignature, kSignatureBytes) &&
           (fieldIs(sector_ + kKeyGenIdOffset, kKeyGenIdOther, kKeyGenIdBytes) || isLegacyKeyGenId());
}

// The label field overlaps the recorded sector count: a write would change the
// volume's size, so labels are only read.
int64_t QKSHA_Header::setVolumeLabel(const char*, int64_t) { return -1; }

// Returns the number of UTF-8 bytes written without the terminator, or 0 when there is no label or
// no room.
int64_t QKSHA_Header::getVolumeLabel(char* buffer, uint64_t length) {
    if (!buffer || length == 0) return 0;
    const uint64_t capacity = std::min<uint64_t>(length, kLabelUnits * 2);
    buffer[0] = 0;
    if (sector_[kJumpOffset] == 0) return 0;
    uint16_t units[kLabelUnits];
    size_t count = 0;
    while (count < kLabelUnits && (units[count] = load_le16(sector_ + kLabelOffset + 2 * count)) != 0) ++count;
    // Drops trailing units until the text and its terminator fit.
    size_t written = 0;
    // Each failed conversion drops one unit and tries again. With a 4-byte buffer, "ABCDE" fails
    // at 5 and 4 units and fits at 3, giving "ABC" and a result of 3.
    while (count > 0 && (written = utf16_to_utf8(units, count, reinterpret_cast<uint8_t*>(buffer), capacity - 1)) == 0)
        --count;
    buffer[written] = 0;
    return int64_t(written);
}

// The bytes are stored without conversion and cut at the field size; a null text just clears the
// field.
int QKSHA_Header::setDescription(const char* text, const uint8_t*, uint64_t) {
    std::memset(sector_ + kDescriptionOffset, 0, kDescriptionBytes);
    if (text) std::memcpy(sector_ + kDescriptionOffset, text, strnlen(text, kDescriptionBytes));
    return TV_OK;
}

void QKSHA_Header::setKeyGenId(bool legacy) {
    std::memcpy(sector_ + kKeyGenIdOffset, legacy ? kKeyGenIdLegacy : kKeyGenIdOther, kKeyGenIdBytes);
}

bool QKSHA_Header::isLegacyKeyGenId() { return fieldIs(sector_ + kKeyGenIdOffset, kKeyGenIdLegacy, kKeyGenIdBytes); }

// Writes the sector and then the record, the order in which read_header expects them. The record
// is written even for the kind that has none.
int QKSHA_Header::saveToChannel(iChannel* channel, int) {
    if (!channel || !channel->open(2)) return TV_CHANNEL_ERROR;
    const bool written = channel->writeBytes(sector_, sizeof sector_) == int64_t(sizeof sector_) &&
                         channel->writeBytes(record_, sizeof record_) == int64_t(sizeof record_);
    // The channel is closed even after a failed write, and a failed close makes the whole save
    // fail.
    const bool closed = channel->close() == 0;
    return written && closed ? TV_OK : TV_CHANNEL_ERROR;
}

const char* QKSHA_Header::getName() {
    switch (hashKind()) {
        case kHashKindSha1:
            return "SHA-1";
        case kHashKindSha256:
            return "SHA-256";
        default:
            return "SHA";
    }
}

bool QKSHA_Header::isSupportedFormat() { return false; }
bool QKSHA_Header::isCurrentFormat() { return true; }
int QKSHA_Header::countKeySlots() { return 1; }

// Works in two calls: with no buffer or one too small it stores the needed size and returns 1, and
// with enough room it copies the text and returns 0.
int QKSHA_Header::describeKeySlots(char* buffer, uint64_t* size, TVKeySlotDetails*) {
    if (!size) return TV_MISSING_ARGUMENT;
    // The longest line, for a verification slot with a one-digit number, takes 28 characters, so
    // 40 per slot keeps snprintf from cutting the text and used within the array.
    char text[kSlotCount * 40 + 1] = {};
    size_t used = 0;
    for (unsigned k = 0; k < kSlotCount; ++k) {
        const uint32_t kind = slot_kind(record_, k);
        // Free slots are left out but the others keep their number, so the printed numbers can
        // have gaps.
        if (kind == kKindFree) continue;
        const char* name = kind == kKindPassword       ? "Occupied key block"
                           : kind == kKindUnused       ? "Currently unused"
                           : kind == kKindVerification ? "Verification key block"
                                                       : "Undefined";
        used += size_t(std::snprintf(text + used, sizeof text - used, "%u) %s\t \n", k, name));
    }
    const uint64_t needed = used + 1;
    if (!buffer || *size < needed) {
        *size = needed;
        return 1;
    }
    std::memcpy(buffer, text, needed);
    *size = needed;
    return 0;
}

namespace qksha {

// The new object holds no header until it is initialised; null means no memory.
ITVHeader* create_header() { return new (std::nothrow) QKSHA_Header(); }

namespace {

// Reads the sector and, when its hash kind calls for one, the record right behind it. Returns a
// loaded header that the caller owns, or null when reading, checking or allocating fails.
QKSHA_Header* read_header(iChannel* channel) {
    if (!channel || !channel->open(1)) return nullptr;
    WipedOnExit<uint8_t[kHeaderSectorBytes]> sector;
    WipedOnExit<uint8_t[kRecordBytes]> record;
    QKSHA_Header* header = nullptr;
    if (channel->readBytes(sector.value, kHeaderSectorBytes) == int64_t(kHeaderSectorBytes) &&
        fieldIs(sector.value + kSignatureOffset, kSignature, kSignatureBytes)) {
        // The kind decides whether a record is read at all, so a channel holding just the sector
        // is accepted for the kind without one.
        const bool noRecord = load_le32(sector.value + kHashKindOffset) == kHashKindNoRecord;
        if (noRecord || channel->readBytes(record.value, kRecordBytes) == int64_t(kRecordBytes)) {
            header = new (std::nothrow) QKSHA_Header();
            if (header && !header->load(sector.value, noRecord ? nullptr : record.value)) {
                // A header that load refused is dropped, so callers do not see a half-filled
                // object.
                delete header;
                header = nullptr;
            }
        }
    }
    // Each path behind the successful open comes through here, so the channel is closed whether or
    // not a header was made.
    channel->close();
    return header;
}

}  // namespace

ITVHeader* open_header(iChannel* channel, void*) { return read_header(channel); }

int describe_header(iChannel* channel, TVVolumeInfo* info) {
    // The header lives only for this call; its fields are copied into info and no password is
    // needed. A channel that cannot be opened also ends in TV_NOT_RECOGNISED.
    std::unique_ptr<QKSHA_Header> header(read_header(channel));
    if (!header) return TV_NOT_RECOGNISED;
    header->getVolumeInfo(info);
    return TV_OK;
}

}  // namespace qksha
