/*
 * Holds a volume header as two images and turns a password into volume details and a ready cipher
 * key. primary_ has the header as read, working_ is the copy that gets decrypted when the header
 * itself is encrypted, and readers choose the one that shows the signature. A password search
 * leaves the unlocked data block in a work block, which then supplies the volume's cipher, place
 * and key. An encrypted header is opened into working_ only after that, because its decryption
 * needs the data block.
 */
#include "engine/container/header/qkghost_header.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "engine/container/engine_status.h"
#include "engine/container/extents/extent_map.h"
#include "engine/container/header/header_crypto.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/random_fill.h"
#include "engine/crypto/hashes/hash_registry.h"

namespace qkghost {

namespace {

// The password of the engine's self-tests; refused so that it can never
// unlock a real volume.
constexpr char kRefusedTestPassword[] = "QK#selfT8";
static_assert(sizeof kRefusedTestPassword - 1 == 9);

// Empty text counts as refused too. The record itself must exist; the caller checks that first.
bool refusedPassword(const TVPasswordRecord* password) {
    if (password->textLength == 0 || password->text[0] == 0) return true;
    return password->textLength == sizeof kRefusedTestPassword - 1 &&
           std::memcmp(password->text, kRefusedTestPassword, sizeof kRefusedTestPassword - 1) == 0;
}

// For failures only: EXTENT_OK would also come out as TV_INVALID, so callers test for it
// beforehand.
int extentCode(int code) {
    switch (code) {
        case EXTENT_NO_MEMORY:
            return TV_NO_MEMORY;
        case EXTENT_MISSING_ARGUMENT:
            return TV_MISSING_ARGUMENT;
        default:
            return TV_INVALID;
    }
}

// Answers 1 for versions above 4 whatever the iteration count; an older version gets 1 only with a
// non-zero count.
uint8_t sectorNumberFormOf(const uint8_t* image) {
    return imageVersion(image) > 4 || get32(image + kIterationsOffset) != 0;
}

}  // namespace

QKGHOST_Header::QKGHOST_Header() {
    random_fill(primary_, kImageBytes);
    random_fill(working_, kImageBytes);
    // Follows the random fill because that covers the whole image; the first block ends up zero
    // and the rest random.
    std::memset(primary_, 0, kFirstBlockBytes);
    std::memset(working_, 0, kFirstBlockBytes);
}

// Past what was read the images are random, so that a header written from
// them carries no pattern; bytes about to be overwritten are not drawn.
QKGHOST_Header::QKGHOST_Header(iChannel* channel, const uint8_t* bytes, uint64_t length) : channel_(channel) {
    // Input beyond the image size is dropped. Without this the copies would overrun and
    // kImageBytes - length would wrap round.
    if (length > kImageBytes) length = kImageBytes;
    std::memcpy(primary_, bytes, length);
    std::memcpy(working_, bytes, length);
    // The working image starts as a copy of the primary one, as it becomes
    // again when the header is decrypted or stored.
    random_fill(primary_ + length, int64_t(kImageBytes - length));
    std::memcpy(working_ + length, primary_ + length, kImageBytes - length);
    length_ = length;
}

QKGHOST_Header::~QKGHOST_Header() {
    secure_wipe(primary_, kImageBytes);
    secure_wipe(working_, kImageBytes);
    dataBlock.wipeAndEmpty();
}

// Falls back to primary_ even when neither image has the signature, so callers that need plain
// fields must test it themselves; plainImage answers none instead.
uint8_t* QKGHOST_Header::usableImage() {
    if (hasSignature(primary_)) return primary_;
    if (hasSignature(working_)) return working_;
    return primary_;
}

uint8_t* QKGHOST_Header::plainImage() {
    if (hasSignature(primary_)) return primary_;
    if (hasSignature(working_)) return working_;
    return nullptr;
}

void QKGHOST_Header::getVolumeInfo(TVVolumeInfo* info) {
    // Clears the extent pointers without freeing them, so the holder must release an earlier
    // result before reusing the record.
    std::memset(info, 0, sizeof *info);
    const uint8_t* image = usableImage();
    info->cipherId = get32(image + kCipherOffset);
    info->sectorMode = get32(image + kModeOffset);
    info->hashId = imageHash(image);
    info->dataSize = get64(image + kDataSizeOffset);
    info->dataOffset = get64(image + kDataOffsetOffset);
    readDescription(image, info->description, sizeof info->description);
    info->sectorNumberPlusOne = get32(image + kIterationsOffset) != 0;
}

// Looks at primary_ alone: an encrypted header still answers true after it has been opened into
// working_.
bool QKGHOST_Header::isHeaderDamaged() { return !hasSignature(primary_); }

int64_t QKGHOST_Header::setVolumeLabel(const char*, int64_t) {
    isHeaderDamaged();
    return -1;
}

int64_t QKGHOST_Header::getVolumeLabel(char*, uint64_t) {
    isHeaderDamaged();
    return -1;
}

// Changes primary_ only; working_ keeps its old id until it is next copied from primary_.
void QKGHOST_Header::setKeyGenId(bool legacy) {
    std::memcpy(primary_ + kKeyGenIdOffset, legacy ? kLegacyKeyGenId : kKeyGenId, kKeyGenIdBytes);
}

bool QKGHOST_Header::isLegacyKeyGenId() { return hasKeyGenId(primary_, kLegacyKeyGenId); }

const char* QKGHOST_Header::getName() {
    if (hasKeyGenId(primary_, kKeyGenId) && imageVersion(primary_) != 5) return "QK-Vurid v.8";
    return "QK-Vurid";
}

// Only the current id with version 5 can fail, when its iteration count is neither of the two
// known ones. Other ids pass, which is why isCurrentFormat tests the id as well.
bool QKGHOST_Header::isSupportedFormat() {
    if (!hasKeyGenId(primary_, kKeyGenId) || imageVersion(primary_) != 5) return true;
    const uint32_t iterations = get32(primary_ + kIterationsOffset);
    return iterations == kLegacyIterations || iterations == kDefaultIterations;
}

bool QKGHOST_Header::isCurrentFormat() { return hasKeyGenId(primary_, kKeyGenId) && isSupportedFormat(); }

// On success the unlocked data block is in work->dataBlock; otherwise the search's own failure
// code is passed on.
int QKGHOST_Header::searchUsable(TVPasswordRecord* password, cProgressActor* progress, uint8_t* shadow,
                                 SearchWork* work, CipherBase& library) {
    const uint8_t* image = usableImage();
    SlotSearch search(password, progress, shadow, work);
    const bool found =
        hasSignature(image) ? search.plain(image, length_, library) : search.encrypted(image, length_, library);
    return found ? TV_OK : search.failure();
}

// Describes the volume from an unlocked data block, using the images just for the description and
// the sector-number form. On success info->extents belongs to the record's holder, and it may be
// set after a failure too.
int QKGHOST_Header::volumeInfoForKey(const uint8_t* block, TVVolumeInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->cipherId = get32(block + kDbCipher);
    info->sectorMode = get32(block + kDbMode);
    info->hashId = block[kDbHash];
    info->dataSize = get64(block + kDbDataSize);
    info->dataOffset = get64(block + kDbDataOffset);
    // The main volume starts at one fixed offset, so any other offset marks a hidden part.
    info->hidden = info->dataOffset != kMainDataOffset;
    if (hasSignature(primary_))
        info->sectorNumberPlusOne = sectorNumberFormOf(primary_);
    else if (hasKeyGenId(working_, kKeyGenId))
        info->sectorNumberPlusOne = sectorNumberFormOf(working_);
    else
        info->sectorNumberPlusOne = 1;

    if (!info->hidden) {
        if (hasSignature(primary_))
            readDescription(primary_, info->description, sizeof info->description);
        else if (hasKeyGenId(working_, kKeyGenId))
            readDescription(working_, info->description, sizeof info->description);
        info->extents = extent_list_new();
        if (!info->extents) return TV_NO_MEMORY;
        const int code = extent_list_add(info->extents, info->dataOffset, info->dataSize);
        return code == EXTENT_OK ? TV_OK : extentCode(code);
    }

    // A hidden part: its map block lies at the data offset.
    if (!channel_ || !channel_->open(kOpenForReading)) return TV_CHANNEL_ERROR;
    auto* map = static_cast<uint8_t*>(secure_alloc(kFirstBlockBytes));
    if (!map) return TV_NO_MEMORY;
    int result = TV_OK;
    const int size = digestSize(info->hashId);
    // The digest field is at least 32 bytes wide: a 20-byte digest still puts the map at offset
    // 32, a 64-byte one at 64. An unknown hash (size 0) or a field above 64 is refused below.
    const size_t g = size_t(size) > 32 ? size_t(size) : 32;
    if (channel_->readBytesAt(map, kFirstBlockBytes, info->dataOffset) != int64_t(kFirstBlockBytes))
        result = TV_CHANNEL_ERROR;
    else if (!cryptWithDataBlock(block, 0, 1, primary_ + kIvOffset, map, kFirstBlockBytes))
        result = TV_INVALID;
    else if (size == 0 || g > 64)
        result = TV_INVALID;
    else if (!digestMatches(info->hashId, map + g, kFirstBlockBytes - g, map, g))
        result = TV_DIGEST_MISMATCH;
    else {
        // The map is parsed only after its digest matched. The container's size goes along with
        // it, as 0 when the channel cannot tell.
        const int64_t containerSize = channel_->getSize();
        const int code = extent_map_load(map + g, kFirstBlockBytes - g, &info->extents,
                                         containerSize > 0 ? uint64_t(containerSize) : 0);
        if (code != EXTENT_OK) result = extentCode(code);
    }
    // Every path after the allocation ends here, so the decrypted map is always given back.
    secure_free(map);
    return result;
}

// Moves the bytes that follow the volume's data to directly behind the first block in both images.
// With 1000 bytes held there and a 600-byte tail, the last 600 move forward by 400 and length_
// shrinks by 400. If the channel cannot be opened or sized, nothing changes.
void QKGHOST_Header::realignTail() {
    if (!channel_ || !channel_->open(kOpenForReading)) return;
    const uint8_t* image = usableImage();
    const uint64_t end = get64(image + kDataOffsetOffset) + get64(image + kDataSizeOffset);
    const int64_t fileSize = channel_->getSize();
    if (fileSize < 0) return;
    const uint64_t size = uint64_t(fileSize);
    const uint64_t tail = size < end ? 0 : (size - end < kMaxTailBytes ? size - end : kMaxTailBytes);
    if (tail != 0 && kFirstBlockBytes + tail < length_) {
        // The ranges can overlap, as in a 600-byte move by 400, so memcpy would not do.
        std::memmove(primary_ + kFirstBlockBytes, primary_ + length_ - tail, tail);
        std::memmove(working_ + kFirstBlockBytes, working_ + length_ - tail, tail);
    }
    length_ = kFirstBlockBytes + tail;
}

void QKGHOST_Header::openEncryptedHeader(const uint8_t* block) {
    // Starts again from the stored bytes, since working_ may hold an earlier result and decryption
    // happens in place. The tail is realigned only after success, because its position comes from
    // the decrypted fields.
    std::memcpy(working_, primary_, kImageBytes);
    if (decryptImage(working_, block)) realignTail();
}

// info must not be null, while out may be. It is filled last, so a failure leaves it untouched.
int QKGHOST_Header::verifyPassword(TVPasswordRecord* password, TVVolumeInfo* info, cProgressActor* progress,
                                   cSecureBytes* out) {
    if (!password || refusedPassword(password)) return TV_WRONG_PASSWORD;
    SearchWorkBlock block;
    if (!block.work) return TV_NO_MEMORY;
    const bool encrypted = openedEncrypted();
    CipherCrtLib library;
    const int found = searchUsable(password, progress, shadow_, block.work, library);
    if (found != TV_OK) return found;
    const int described = volumeInfoForKey(block.work->dataBlock, info);
    if (described != TV_OK) {
        ENGINE_LOG_ERROR("VolumeInfoForKey returns %d", described);
        return described;
    }
    if (encrypted) openEncryptedHeader(block.work->dataBlock);
    if (out) out->assign(block.work->dataBlock, int32_t(kDataBlockBytes));
    return TV_OK;
}

// Takes over the library, which is destroyed on every failure; the caller receives it only when
// all steps succeeded. iv must point to the header's IV.
int QKGHOST_Header::prepareKey(std::unique_ptr<CipherBase> library, const uint8_t* block, const uint8_t* iv,
                               TVVolumeInfo* info, CipherKeyContext** keyHandle, CipherBase** cipher) {
    if (library->init(get32(block + kDbCipher), get32(block + kDbMode)) != kCipherSuccess) return TV_CIPHER_UNAVAILABLE;
    CipherKeyContext* context = nullptr;
    if (library->prepareKey(block + kDbKey, kVolumeKeyBytes, iv, &context) != kCipherSuccess) return TV_NO_MEMORY;
    const int described = volumeInfoForKey(block, info);
    if (described != TV_OK) {
        // The library is still alive here and has to release its key before it is destroyed on
        // return.
        library->releaseKey(context);
        return described;
    }
    if (keyHandle) *keyHandle = context;
    *cipher = library.release();
    return TV_OK;
}

int QKGHOST_Header::decodeKey(TVPasswordRecord* password, TVVolumeInfo* info, CipherKeyContext** keyHandle,
                              CipherBase** cipher, cSecureBytes* out) {
    if (!cipher) return TV_MISSING_ARGUMENT;
    std::unique_ptr<CipherBase> library = newCipherLibrary();
    if (!password || !info) return TV_MISSING_ARGUMENT;
    const uint8_t* image = usableImage();
    // A plain header names its cipher, so an unavailable one is reported before the costly
    // password search. An encrypted header cannot tell until it is unlocked.
    if (hasSignature(image) &&
        library->init(get32(image + kCipherOffset), get32(image + kModeOffset)) != kCipherSuccess)
        return TV_CIPHER_UNAVAILABLE;
    SearchWorkBlock block;
    if (!block.work) return TV_NO_MEMORY;
    const bool encrypted = openedEncrypted();
    const int found = searchUsable(password, nullptr, nullptr, block.work, *library);
    // A key file that cannot be read, or one the header cannot use, is not a wrong password.
    if (found == TV_CHANNEL_ERROR || found == TV_MISSING_ARGUMENT) return found;
    // Other search failures are all reported as a wrong password.
    if (found != TV_OK) return TV_WRONG_PASSWORD;
    const uint8_t* data = block.work->dataBlock;
    // Only the main volume is checked against the header's digest; a hidden part is checked
    // through its map block in volumeInfoForKey.
    if (get64(data + kDbDataOffset) == kMainDataOffset && !checkDigest(image, data)) return TV_DIGEST_MISMATCH;
    // Sets the library up again from the data block, whose cipher and mode may differ from the
    // header's when it belongs to a hidden part.
    const int prepared = prepareKey(std::move(library), data, image + kIvOffset, info, keyHandle, cipher);
    if (prepared != TV_OK) return prepared;
    if (encrypted) openEncryptedHeader(data);
    if (out) out->assign(data, int32_t(kDataBlockBytes));
    return TV_OK;
}

// Skips the password search, the header digest check and the opening of an encrypted header. The
// block must be exactly kDataBlockBytes long.
int QKGHOST_Header::decodeKeyFromDataBlock(const uint8_t* block, uint64_t size, TVVolumeInfo* info,
                                           CipherKeyContext** keyHandle, CipherBase** cipher) {
    if (!cipher || !block || size != kDataBlockBytes || !info) return TV_MISSING_ARGUMENT;
    return prepareKey(newCipherLibrary(), block, primary_ + kIvOffset, info, keyHandle, cipher);
}

}  // namespace qkghost
