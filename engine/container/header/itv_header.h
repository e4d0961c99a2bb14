#pragma once

#include <cstdint>
#include <vector>

#include "engine/container/extents/extent_list.h"

class CipherBase;
class cProgressActor;
class cSecureBytes;
class iChannel;
struct CipherKeyContext;
struct TVKeyGenerator;
struct TVPasswordRecord;

// What a key generator reports about a volume: from the header alone, or from
// the data block that a password unlocked.
struct TVVolumeInfo {
    uint32_t cipherId;    // container cipher id
    uint32_t sectorMode;  // 0xBC000001 LRW, 0xBC000002 CBC, 0xBC000004 XTS
    uint32_t hashId;
    uint32_t hidden;            // non-zero when the password opened a hidden part
    char description[128];      // UTF-8, zero-terminated
    uint64_t dataSize;          // a hidden part: 4096, the size of its map block
    uint64_t dataOffset;        // a hidden part: the offset of its map block
    TVExtentList* extents;      // the volume's bytes in logical order, or none; owned by the record's holder
    TVExtent* physicalExtents;  // built from extents on first use
    uint64_t physicalExtentCount;
    uint8_t sectorNumberPlusOne;  // selects the sector-number form of the sector mode
};

// Public-key slot details that describeKeySlots appends: DER OCTET STRINGs,
// and 0, 7 (no memory), 8 (encoding failed) or 10 (no length).
struct TVKeySlotDetails {
    std::vector<uint8_t> der;
    int32_t status = 0;
};

// A container header, whatever key generator made it. Results are engine
// result codes (TVStatus, 0 = success) unless said otherwise. "Data block"
// spans are the key generator's unlocked key record: 90 bytes for the current
// generator, 80 bytes of key information for the legacy one.
class ITVHeader {
public:
    virtual void getVolumeInfo(TVVolumeInfo* info) = 0;
    virtual int initHeaderDefault(uint32_t cipherId, uint32_t sectorMode, uint64_t containerSize,
                                  const char* description, TVPasswordRecord* password) = 0;
    // version 0xFFFF means the newest.
    virtual int initHeader(uint32_t cipherId, uint32_t sectorMode, uint64_t containerSize, const char* description,
                           TVPasswordRecord* password, uint32_t version, uint32_t hashId, uint32_t iterations,
                           const uint8_t* salt, uint32_t saltLength) = 0;
    virtual int addHiddenPart(const TVExtentList* extents, const uint8_t* dataBlock, uint64_t dataBlockSize,
                              TVPasswordRecord* password) = 0;
    // On success *cipher is a configured library object owned by the caller and
    // *keyHandle the prepared key inside it; dataBlock (or none) receives the
    // unlocked data block.
    virtual int decodeKey(TVPasswordRecord* password, TVVolumeInfo* info, CipherKeyContext** keyHandle,
                          CipherBase** cipher, cSecureBytes* dataBlock) = 0;
    virtual int decodeKeyFromDataBlock(const uint8_t* dataBlock, uint64_t dataBlockSize, TVVolumeInfo* info,
                                       CipherKeyContext** keyHandle, CipherBase** cipher) = 0;
    virtual int verifyPassword(TVPasswordRecord* password, TVVolumeInfo* info, cProgressActor* progress,
                               cSecureBytes* dataBlock) = 0;
    virtual int addPassword(TVPasswordRecord* authorising, TVPasswordRecord* existing, TVPasswordRecord* added) = 0;
    virtual int changePassword(TVPasswordRecord* authorising, TVPasswordRecord* old, TVPasswordRecord* replacement) = 0;
    virtual int removePassword(TVPasswordRecord* authorising, TVPasswordRecord* removed) = 0;
    virtual int removePublicKeyUser(const uint8_t* fingerprint, uint64_t length) = 0;
    virtual int addPublicKeyUser(const uint8_t* publicKey, uint64_t length, bool failIfPresent) = 0;
    virtual bool isHeaderDamaged() = 0;
    // The engine's header-valid flag: always for the current generator; for a
    // legacy header, its signature and a known key-generator id.
    virtual bool isHeaderValid() = 0;
    // The legacy generator's volume label: set (length -1: up to the first
    // zero) answers the label's byte length, get fills the buffer; -1 where a
    // generator has no label.
    virtual int64_t setVolumeLabel(const char* text, int64_t length) = 0;
    virtual int64_t getVolumeLabel(char* buffer, uint64_t length) = 0;
    virtual int encryptHeader(TVPasswordRecord* password) = 0;
    virtual int decryptHeader(TVPasswordRecord* password) = 0;
    virtual int setDescription(const char* text, const uint8_t* dataBlock, uint64_t dataBlockSize) = 0;
    virtual void setKeyGenId(bool legacy) = 0;
    virtual bool isLegacyKeyGenId() = 0;
    virtual int saveToChannel(iChannel* channel, int openMode) = 0;
    virtual int encryptHeaderWithDataBlock(const uint8_t* dataBlock, uint64_t dataBlockSize) = 0;
    virtual int decryptHeaderWithDataBlock(const uint8_t* dataBlock, uint64_t dataBlockSize) = 0;
    virtual const char* getName() = 0;
    virtual bool isSupportedFormat() = 0;
    virtual bool isCurrentFormat() = 0;
    virtual int countKeySlots() = 0;
    virtual int writeKeyBlockBackup(iChannel* channel, int openMode) = 0;
    virtual int wipeHeader() = 0;
    // buffer may be none; *size is the buffer's size in and the text's length
    // (with its zero) out. 0 when copied, 1 when the buffer is missing or too
    // small, else an engine result.
    virtual int describeKeySlots(char* buffer, uint64_t* size, TVKeySlotDetails* details) = 0;
    virtual ~ITVHeader() = default;

    // The registry entry that made this object; set by the volume layer.
    const TVKeyGenerator* keyGenerator = nullptr;

protected:
    ITVHeader() = default;
    ITVHeader(const ITVHeader&) = delete;
    ITVHeader& operator=(const ITVHeader&) = delete;
};
