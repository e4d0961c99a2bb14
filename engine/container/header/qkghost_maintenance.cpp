/*
 * Changes, encrypts, lists, wipes and saves a header held in memory. Work is done on a plain
 * image: primary_, or working_ while primary_ is encrypted; after a change the digest is sealed
 * first and the image encrypted last. writeHeader puts primary_ on the channel and needs a plain
 * image to learn where the data region ends. The public-key operations run a visitor through
 * processDataBlock, which checks the unlocked data block before it and writes the header after it
 * if something changed. The encrypt, decrypt and description calls change memory alone, so a write
 * must follow to change the file.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/container/channels/mem_channel.h"
#include "engine/container/engine_status.h"
#include "engine/container/extents/extent_map.h"
#include "engine/container/header/header_crypto.h"
#include "engine/container/header/public_key_slot.h"
#include "engine/container/header/qkghost_header.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/asn1/asn1.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/ciphers/random_fill.h"
#include "engine/crypto/hashes/hash_registry.h"
#include "engine/crypto/pka/pka.h"

namespace qkghost {

namespace {

constexpr size_t kWipeChunkBytes = 65536;

struct ListHolder {
    TVExtentList* list = nullptr;
    ~ListHolder() { extent_list_free(list); }
};

// A main volume's data block is known by its data offset; a hidden one carries the offset of its
// map there, so its password cannot encrypt or decrypt the header.
bool mainBlock(const uint8_t* block) { return get64(block + kDbDataOffset) == kMainDataOffset; }

// A fingerprint to look for: 8 bytes (compared with slot bytes 0-7) or 20
// (with the fingerprint at 8).
struct FingerprintQuery {
    const uint8_t* bytes;
    uint64_t length;
    bool remove;
};

// A one-byte length is the DER short form, which ends at 127; the callers pass 20 and 8.
void appendOctetString(std::vector<uint8_t>* der, const uint8_t* bytes, uint8_t length) {
    der->push_back(0x04);
    der->push_back(length);
    der->insert(der->end(), bytes, bytes + length);
}

}  // namespace

// Turns a list of extents into a hidden volume. The front block of the first extent takes an
// encrypted map of the rest, and a new data block that points to this map goes into a slot for the
// given password. The map goes to the channel here, the changed header image does not.
int QKGHOST_Header::addHiddenPart(const TVExtentList* extents, const uint8_t* outer, uint64_t outerSize,
                                  TVPasswordRecord* password) {
    if (!outer || outerSize != kDataBlockBytes || !password) return TV_INVALID;
    const bool wasEncrypted = !hasSignature(primary_);
    if (wasEncrypted && !decryptImage(primary_, outer)) return TV_INVALID;
    std::unique_ptr<CipherBase> library = newCipherLibrary();
    const uint32_t cipherId = get32(primary_ + kCipherOffset);
    const uint32_t mode = get32(primary_ + kModeOffset);
    if (library->init(cipherId, mode) != kCipherSuccess) return TV_CIPHER_UNAVAILABLE;

    ListHolder rest;
    rest.list = list_duplicate(extents);
    // The first extent must be longer than the map block, or nothing would be left of it behind
    // the map.
    if (!rest.list || !rest.list->first || rest.list->first->extent.length <= kFirstBlockBytes) return TV_INVALID;
    TVExtent& first = rest.list->first->extent;
    const uint64_t mapOffset = first.start;
    // With a block of 4096 bytes, an extent at 1000000 of length 10000 gives a map at 1000000 and
    // leaves 5904 bytes from 1004096 on.
    first.start += kFirstBlockBytes;
    first.length -= kFirstBlockBytes;

    auto* block = static_cast<uint8_t*>(secure_alloc_zeroed(kDataBlockBytes));
    auto* map = static_cast<uint8_t*>(secure_alloc_zeroed(kFirstBlockBytes));
    int result = block && map ? TV_OK : TV_NO_MEMORY;
    const uint32_t hashId = outer[kDbHash];
    const int size = digestSize(hashId);
    // The digest lies in front of the extents in a field of at least 32 bytes: a 20-byte digest
    // still puts them at 32, a 64-byte one at 64.
    const size_t g = size_t(size) > 32 ? size_t(size) : 32;
    if (result == TV_OK) {
        block[kDbUsedLength] = dataBlockUsedLength(get32(outer + kDbMode), library->info().keyBytes);
        block[kDbHash] = uint8_t(hashId);
        std::memcpy(block + kDbCipher, outer + kDbCipher, 8);
        put64(block + kDbDataOffset, mapOffset);
        put64(block + kDbDataSize, kFirstBlockBytes);
        result = newVolumeKey(hashId, block + kDbKey);
    }
    if (result == TV_OK) result = storeDataBlock(primary_, block, password, shadow_, false, wasEncrypted);
    if (result == TV_OK && (size == 0 || g > 64)) result = TV_INVALID;
    if (result == TV_OK && extent_map_save(rest.list, map + g, kFirstBlockBytes - g) != EXTENT_OK)
        result = TV_CHANNEL_ERROR;
    // The digest covers the plain map, so it has to be taken before cryptRun encrypts both
    // together.
    if (result == TV_OK && hash_compute(int32_t(hashId), map, map + g, uint32_t(kFirstBlockBytes - g)) != 0)
        result = TV_INVALID;
    if (result == TV_OK && !cryptRun(*library, 1, block + kDbKey, 1, primary_ + kIvOffset, map, kFirstBlockBytes))
        result = TV_INVALID;
    if (result == TV_OK) {
        if (!channel_ || !channel_->open(kOpenForWriting))
            result = TV_CHANNEL_ERROR;
        else {
            const bool written = channel_->writeBytesAt(map, kFirstBlockBytes, mapOffset) == int64_t(kFirstBlockBytes);
            if (channel_->close() != 0 || !written) result = TV_CHANNEL_ERROR;
        }
    }
    secure_free(block);
    secure_free(map);
    if (result != TV_OK) return result;
    sealDigest(primary_, outer);
    if (wasEncrypted) {
        // The plain copy has to be kept before primary_ is encrypted, as plainImage falls back on
        // it.
        std::memcpy(working_, primary_, kImageBytes);
        encryptImage(primary_, outer);
    }
    return TV_OK;
}

// Gets the data block with the password and encrypts with it. A header already without a signature
// counts as done, without a look at the password; a password that opens a hidden volume is refused
// as wrong.
int QKGHOST_Header::encryptHeader(TVPasswordRecord* password) {
    if (!hasSignature(primary_)) return TV_OK;
    if (!password) return TV_MISSING_ARGUMENT;
    std::unique_ptr<CipherBase> library = newCipherLibrary();
    if (library->init(get32(primary_ + kCipherOffset), get32(primary_ + kModeOffset)) != kCipherSuccess)
        return TV_CIPHER_UNAVAILABLE;
    SearchWorkBlock block;
    if (!block.work) return TV_NO_MEMORY;
    SlotSearch search(password, nullptr, shadow_, block.work);
    if (!search.plain(primary_, length_, *library) || !mainBlock(block.work->dataBlock)) return TV_WRONG_PASSWORD;
    return encryptHeaderWithDataBlock(block.work->dataBlock, kDataBlockBytes);
}

int QKGHOST_Header::decryptHeader(TVPasswordRecord* password) {
    if (hasSignature(primary_)) return TV_OK;
    if (!password) return TV_MISSING_ARGUMENT;
    SearchWorkBlock block;
    if (!block.work) return TV_NO_MEMORY;
    // The cipher fields of an encrypted image are unreadable, so no cipher is chosen before the
    // search.
    CipherCrtLib library;
    SlotSearch search(password, nullptr, nullptr, block.work);
    if (!search.encrypted(primary_, length_, library) || !mainBlock(block.work->dataBlock)) return TV_WRONG_PASSWORD;
    return decryptImage(primary_, block.work->dataBlock) ? TV_OK : TV_DIGEST_MISMATCH;
}

int QKGHOST_Header::encryptHeaderWithDataBlock(const uint8_t* block, uint64_t size) {
    if (!hasSignature(primary_)) return TV_OK;
    if (!block || size != kDataBlockBytes) return TV_MISSING_ARGUMENT;
    if (!mainBlock(block)) return TV_WRONG_PASSWORD;
    if (!checkDigest(primary_, block)) return TV_DIGEST_MISMATCH;
    std::memcpy(working_, primary_, kImageBytes);
    return encryptImage(primary_, block) ? TV_OK : TV_CIPHER_UNAVAILABLE;
}

int QKGHOST_Header::decryptHeaderWithDataBlock(const uint8_t* block, uint64_t size) {
    if (!block || size != kDataBlockBytes) return TV_MISSING_ARGUMENT;
    if (hasSignature(primary_)) return TV_OK;
    if (!mainBlock(block)) return TV_WRONG_PASSWORD;
    return decryptImage(primary_, block) ? TV_OK : TV_DIGEST_MISMATCH;
}

int QKGHOST_Header::setDescription(const char* text, const uint8_t* block, uint64_t size) {
    if (!text || !block || size != kDataBlockBytes || !mainBlock(block)) return TV_MISSING_ARGUMENT;
    const bool encrypted = !hasSignature(primary_);
    uint8_t* image = primary_;
    if (encrypted) {
        // True when neither copy is plain, so working_ is first decrypted with the caller's block
        // and serves as the image to edit.
        if (!hasSignature(working_)) {
            std::memcpy(working_, primary_, kImageBytes);
            if (!decryptImage(working_, block)) return TV_WRONG_PASSWORD;
        }
        image = working_;
    }
    if (!writeDescription(image, text)) return TV_INVALID;
    sealDigest(image, block);
    if (encrypted) {
        std::memcpy(primary_, working_, kImageBytes);
        encryptImage(primary_, block);
    }
    return TV_OK;
}

// Writes primary_ as it is, plain or encrypted, with offsets taken from the plain image. With the
// fields at 4096 and 1000000 and a length_ of 8192, the first block goes to 0, the 4096-byte tail
// to 1004096, and the file ends at 1008192.
int QKGHOST_Header::writeHeader(bool close) {
    if (!channel_ || !channel_->open(kOpenForWriting)) return TV_CHANNEL_ERROR;
    const uint8_t* image = plainImage();
    if (!image) return TV_WRONG_PASSWORD;
    const uint64_t dataEnd = get64(image + kDataOffsetOffset) + get64(image + kDataSizeOffset);
    // A header read from a short backup has no tail.
    const uint64_t tail = length_ > kFirstBlockBytes ? length_ - kFirstBlockBytes : 0;
    const uint64_t end = dataEnd + tail;
    int result = TV_OK;
    const int64_t fileSize = channel_->getSize();
    if (fileSize > 0 && uint64_t(fileSize) > end) {
        // Whatever lay behind the header's tail is overwritten before the file is cut there.
        std::vector<uint8_t> noise(kWipeChunkBytes);
        for (uint64_t at = end; at < uint64_t(fileSize) && result == TV_OK;) {
            const uint64_t n = uint64_t(fileSize) - at < kWipeChunkBytes ? uint64_t(fileSize) - at : kWipeChunkBytes;
            random_fill(noise.data(), int64_t(n));
            if (channel_->writeBytesAt(noise.data(), n, at) != int64_t(n)) result = TV_CHANNEL_ERROR;
            at += n;
        }
        if (result == TV_OK && channel_->truncate(end) != int64_t(end)) result = TV_INVALID;
        if (result == TV_OK && !channel_->open(kOpenForWriting)) result = TV_CHANNEL_ERROR;
        if (result != TV_OK) {
            channel_->close();
            return result;
        }
    }
    if (channel_->writeBytesAt(primary_, kFirstBlockBytes, 0) != int64_t(kFirstBlockBytes)) result = TV_CHANNEL_ERROR;
    if (result == TV_OK && tail && channel_->writeBytesAt(primary_ + kFirstBlockBytes, tail, dataEnd) != int64_t(tail))
        result = TV_CHANNEL_ERROR;
    // The channel is closed on failure too, and a close error never hides an earlier one. With
    // close false, success leaves the channel open for the caller.
    if ((close || result != TV_OK) && channel_->close() != 0 && result == TV_OK) result = TV_CHANNEL_ERROR;
    return result;
}

// Opens and closes once in the caller's mode, since writeHeader opens for writing by itself.
// channel_ then stays on the new channel, whether or not the write succeeds.
int QKGHOST_Header::saveToChannel(iChannel* channel, int openMode) {
    if (!channel || !channel->open(openMode)) return TV_CHANNEL_ERROR;
    channel->close();
    channel_ = channel;
    return writeHeader(true);
}

// With random bytes in primary_, writeHeader takes its offsets from working_, which therefore must
// be plain, or nothing is written. The length set back to one block makes the old tail excess,
// which writeHeader overwrites and cuts off.
int QKGHOST_Header::wipeHeader() {
    random_fill(primary_, int64_t(kImageBytes));
    length_ = kFirstBlockBytes;
    return writeHeader(true);
}

int QKGHOST_Header::writeKeyBlockBackup(iChannel* channel, int openMode) {
    if (!channel || !channel->open(openMode)) return TV_MISSING_ARGUMENT;
    uint8_t word[4];
    put32(word, uint32_t(length_));
    // The order is what readBackup expects, and the 512 repeated bytes bring the file to the size
    // it checks. primary_ goes out as it is, so an encrypted header stays encrypted in the backup.
    const bool complete = channel->writeBytes(word, 4) == 4 &&
                          channel->writeBytes(primary_, length_) == int64_t(length_) &&
                          channel->writeBytes(primary_, 512) == 512;
    const bool closed = channel->close() == 0;
    return complete && closed ? TV_OK : TV_CHANNEL_ERROR;
}

int QKGHOST_Header::countKeySlots() {
    const uint8_t* image = plainImage();
    if (!image) return 0;
    int count = 0;
    // Only the entries of the first block count here; describeKeySlots goes on into the tail.
    for (uint32_t i = 0; i < kSlotsInFirstBlock; ++i) count += occupiesSlot(entryType(slotTable(image), i));
    return count;
}

// Builds one line for each run, then hands the text over in two calls: a null buffer or a size too
// small returns 1 with the needed size, including the final zero byte, in size. The details are
// filled during the walk, so the sizing call fills them as well.
int QKGHOST_Header::describeKeySlots(char* buffer, uint64_t* size, TVKeySlotDetails* details) {
    uint8_t* image = plainImage();
    if (!image) return TV_INVALID;
    if (!size) return TV_MISSING_ARGUMENT;
    const uint8_t* table = slotTable(image);
    const uint32_t slots = tableSlotCount(length_);
    std::string text;
    for (uint32_t i = 0; i < slots; ++i) {
        const uint16_t type = entryType(table, i);
        if (type == kSlotEmpty || type == kSlotPartial) continue;
        uint32_t run = 1;
        while (i + run < slots && entryType(table, i + run) == kSlotPartial) ++run;
        char detail[2 * kFingerprintBytes + 1] = "";
        if (type == kSlotPublicKey) {
            const uint8_t* slot = slotAt(image, i);
            hex_format_bytes(detail, sizeof detail, slot + 8, kFingerprintBytes, 0);
            if (details) {
                appendOctetString(&details->der, slot + 8, kFingerprintBytes);
                appendOctetString(&details->der, slot, 8);
                details->status = 0;
            }
        }
        char line[256];
        std::snprintf(line, sizeof line, "%d) %s\tLength %d ( slots %d )\t%s\n", int(i), slotTypeName(type),
                      int(entryLength(table, i)), int(run), detail);
        text += line;
    }
    const uint64_t needed = text.size() + 1;
    if (!buffer || *size < needed) {
        *size = needed;
        return 1;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *size = needed;
    return TV_OK;
}

// Runs a visitor over the plain image under the authority of dataBlock, which the owner must have
// filled with the main volume's block. The visitor sets changed; only then is the image sealed and
// written, and the channel is left open. A write error replaces the visitor's result.
int QKGHOST_Header::processDataBlock(int (QKGHOST_Header::*visit)(uint8_t*, const void*, bool*), const void* argument) {
    uint8_t* image = plainImage();
    if (dataBlock.length() != int32_t(kDataBlockBytes) || !mainBlock(dataBlock.data()) || !image) return TV_INVALID;
    if (!checkDigest(image, dataBlock.data())) return TV_DIGEST_MISMATCH;
    bool changed = false;
    const int result = (this->*visit)(image, argument, &changed);
    if (!changed) return result;
    finishChange(image, dataBlock.data());
    const int written = writeHeader(false);
    if (written != TV_OK) {
        ENGINE_LOG_ERROR("Error in store data block");
        return written;
    }
    return result;
}

int QKGHOST_Header::findPublicKeyUser(uint8_t* image, const void* argument, bool* changed) {
    const auto* query = static_cast<const FingerprintQuery*>(argument);
    if (query->length != 8 && query->length != kFingerprintBytes) return TV_MISSING_ARGUMENT;
    const uint8_t* table = slotTable(image);
    const uint32_t slots = tableSlotCount(length_);
    for (uint32_t i = 0; i < slots; ++i) {
        if (entryType(table, i) != kSlotPublicKey) continue;
        const uint8_t* slot = slotAt(image, i) + (query->length == 8 ? 0 : 8);
        if (std::memcmp(slot, query->bytes, query->length) != 0) continue;
        // With a public-key entry at 3 and partial ones at 4 and 5, run becomes 3 and a removal
        // wipes the three slots together.
        uint32_t run = 1;
        while (i + run < slots && entryType(table, i + run) == kSlotPartial) ++run;
        if (query->remove) {
            wipeRun(image, i, run, shadow_);
            *changed = true;
        }
        return TV_OK;
    }
    return TV_PK_USER_NOT_FOUND;
}

int QKGHOST_Header::addKeyVisitor(uint8_t* image, const void* argument, bool* changed) {
    const auto* key = static_cast<const std::pair<const uint8_t*, uint64_t>*>(argument);
    cMemChannel channel(key->first, key->second);
    iChannel* list[1] = {&channel};
    // No text and no key files are set, so the store writes a key slot and no password slot.
    TVPasswordRecord user{};
    user.certificates = list;
    user.certificateCount = 1;
    const int result = storeDataBlock(image, dataBlock.data(), &user, shadow_, false, false);
    *changed = result == TV_OK;
    return result;
}

int QKGHOST_Header::removePublicKeyUser(const uint8_t* fingerprint, uint64_t length) {
    if (!fingerprint) return TV_MISSING_ARGUMENT;
    const FingerprintQuery query{fingerprint, length, true};
    return processDataBlock(&QKGHOST_Header::findPublicKeyUser, &query);
}

// Reads the key for its fingerprint and replaces the user's old slot unless failIfPresent is set.
// Each change goes through processDataBlock, so a replacement writes the header twice, first
// without the user and then with the new slot.
int QKGHOST_Header::addPublicKeyUser(const uint8_t* publicKey, uint64_t length, bool failIfPresent) {
    if (!publicKey) return TV_MISSING_ARGUMENT;
    cPKA* key = nullptr;
    uint8_t fingerprint[kFingerprintBytes];
    const bool known = loadPublicKey(&key, publicKey, length) == 0 && publicKeyFingerprint(key, fingerprint);
    pka_release(key);
    if (!known) return TV_NOT_RECOGNISED;
    const FingerprintQuery find{fingerprint, kFingerprintBytes, false};
    if (processDataBlock(&QKGHOST_Header::findPublicKeyUser, &find) == TV_OK) {
        if (failIfPresent) return TV_PK_USER_PRESENT;
        const FingerprintQuery remove{fingerprint, kFingerprintBytes, true};
        const int removed = processDataBlock(&QKGHOST_Header::findPublicKeyUser, &remove);
        if (removed != TV_OK) return removed;
    }
    const std::pair<const uint8_t*, uint64_t> argument{publicKey, length};
    return processDataBlock(&QKGHOST_Header::addKeyVisitor, &argument);
}

}  // namespace qkghost
