#pragma once

#include <cstdint>

#include "engine/container/header/itv_header.h"
#include "engine/container/legacy/qksha_layout.h"
#include "engine/container/legacy/qksha_record.h"

// The header of a legacy container: a 512-byte sector and a 1380-byte key
// record whose eight slots each seal the volume's master key under a password.
// Legacy volumes are always in the CBC sector mode.
class QKSHA_Header : public ITVHeader {
public:
    QKSHA_Header() = default;
    ~QKSHA_Header() override;

    // Takes a sector and record as read from a container (the record is
    // ignored for hash kind 254); false when they are not a legacy header.
    bool load(const uint8_t* sector, const uint8_t* record);

    void getVolumeInfo(TVVolumeInfo* info) override;
    int initHeaderDefault(uint32_t cipherId, uint32_t sectorMode, uint64_t containerSize, const char* description,
                          TVPasswordRecord* password) override;
    int initHeader(uint32_t cipherId, uint32_t sectorMode, uint64_t containerSize, const char* description,
                   TVPasswordRecord* password, uint32_t version, uint32_t hashId, uint32_t iterations,
                   const uint8_t* salt, uint32_t saltLength) override;
    int addHiddenPart(const TVExtentList* extents, const uint8_t* dataBlock, uint64_t dataBlockSize,
                      TVPasswordRecord* password) override;
    int decodeKey(TVPasswordRecord* password, TVVolumeInfo* info, CipherKeyContext** keyHandle, CipherBase** cipher,
                  cSecureBytes* dataBlock) override;
    int decodeKeyFromDataBlock(const uint8_t* dataBlock, uint64_t dataBlockSize, TVVolumeInfo* info,
                               CipherKeyContext** keyHandle, CipherBase** cipher) override;
    int verifyPassword(TVPasswordRecord* password, TVVolumeInfo* info, cProgressActor* progress,
                       cSecureBytes* dataBlock) override;
    int addPassword(TVPasswordRecord* authorising, TVPasswordRecord* existing, TVPasswordRecord* added) override;
    int changePassword(TVPasswordRecord* authorising, TVPasswordRecord* old, TVPasswordRecord* replacement) override;
    int removePassword(TVPasswordRecord* authorising, TVPasswordRecord* removed) override;
    int removePublicKeyUser(const uint8_t* fingerprint, uint64_t length) override;
    int addPublicKeyUser(const uint8_t* publicKey, uint64_t length, bool failIfPresent) override;
    bool isHeaderDamaged() override;
    bool isHeaderValid() override;
    int64_t setVolumeLabel(const char* text, int64_t length) override;
    int64_t getVolumeLabel(char* buffer, uint64_t length) override;
    int encryptHeader(TVPasswordRecord* password) override;
    int decryptHeader(TVPasswordRecord* password) override;
    int setDescription(const char* text, const uint8_t* dataBlock, uint64_t dataBlockSize) override;
    void setKeyGenId(bool legacy) override;
    bool isLegacyKeyGenId() override;
    int saveToChannel(iChannel* channel, int openMode) override;
    int encryptHeaderWithDataBlock(const uint8_t* dataBlock, uint64_t dataBlockSize) override;
    int decryptHeaderWithDataBlock(const uint8_t* dataBlock, uint64_t dataBlockSize) override;
    const char* getName() override;
    bool isSupportedFormat() override;
    bool isCurrentFormat() override;
    int countKeySlots() override;
    int writeKeyBlockBackup(iChannel* channel, int openMode) override;
    int wipeHeader() override;
    int describeKeySlots(char* buffer, uint64_t* size, TVKeySlotDetails* details) override;

    const uint8_t* sector() const noexcept { return sector_; }
    const uint8_t* record() const noexcept { return record_; }

private:
    enum class SlotChange { Add, Change, Remove };

    uint32_t hashKind() const;
    uint32_t effectiveCipherId() const;
    // A configured CBC object for the effective cipher, or none (13).
    CipherBase* setUpCipher();
    int passwordKey(const TVPasswordRecord* password, uint64_t length, uint8_t key[64]) const;
    int findPassword(CipherBase* cipher, TVPasswordRecord* password, qksha::KeyInfo* info, unsigned* slot,
                     uint8_t* keyBlock);
    // The slot the password opens (nothing to open without encryption).
    int unlock(CipherBase* cipher, TVPasswordRecord* password, qksha::KeyInfo* key, uint8_t* keyBlock);
    void fillInfo(const qksha::KeyInfo& key, TVVolumeInfo* info) const;
    // Fills the volume information (with its single extent) and the key data.
    int describe(const qksha::KeyInfo& key, TVVolumeInfo* info, cSecureBytes* dataBlock) const;
    int prepareKey(CipherBase* cipher, const qksha::KeyInfo& key, const uint8_t* keyBlock,
                   CipherKeyContext** keyHandle);
    int changeSlots(SlotChange change, TVPasswordRecord* authorising, TVPasswordRecord* target,
                    TVPasswordRecord* replacement);

    uint8_t sector_[qksha::kHeaderSectorBytes] = {};
    uint8_t record_[qksha::kRecordBytes] = {};
};

namespace qksha {

// The legacy generator's registry operations.
ITVHeader* create_header();
// The header of the channel, or none when it holds no legacy header. The
// channel is opened and closed again.
ITVHeader* open_header(iChannel* channel, void* backupSource);
int describe_header(iChannel* channel, TVVolumeInfo* info);

}  // namespace qksha
