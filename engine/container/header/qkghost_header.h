#pragma once

#include <cstdint>
#include <memory>

#include "engine/container/header/itv_header.h"
#include "engine/container/header/slot_search.h"
#include "engine/container/header/tvc_format.h"
#include "engine/crypto/base/secure_bytes.h"

// The current TVC header key generator.
namespace qkghost {

class QKGHOST_Header final : public ITVHeader {
public:
    // A fresh header: random images with zeroed first blocks, length 4096.
    QKGHOST_Header();
    // A header read elsewhere: the bytes at the start of both images.
    QKGHOST_Header(iChannel* channel, const uint8_t* bytes, uint64_t length);
    ~QKGHOST_Header() override;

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
    bool isHeaderValid() override { return true; }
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

    // Writes the header to its channel: the first block at 0, the tail behind
    // the data region, and the file cut there.
    int writeHeader(bool close);

    uint64_t headerLength() const { return length_; }
    const uint8_t* primaryImage() const { return primary_; }
    const uint8_t* workingCopy() const { return working_; }
    const uint8_t* shadowTable() const { return shadow_; }
    iChannel* channel() const { return channel_; }

    // The data block of the unlocked volume, placed here by the header's owner;
    // the public-key user operations read it.
    cSecureBytes dataBlock;

private:
    enum class PasswordChange { change = 0, add = 1, remove = 2 };

    uint8_t* usableImage();
    // The plain image to work on (primary, else working copy), or none.
    uint8_t* plainImage();
    bool openedEncrypted() const { return !hasSignature(primary_) && !hasSignature(working_); }
    int searchUsable(TVPasswordRecord* password, cProgressActor* progress, uint8_t* shadow, SearchWork* work,
                     CipherBase& library);
    int volumeInfoForKey(const uint8_t* block, TVVolumeInfo* info);
    void openEncryptedHeader(const uint8_t* block);
    void realignTail();
    int prepareKey(std::unique_ptr<CipherBase> library, const uint8_t* block, const uint8_t* iv, TVVolumeInfo* info,
                   CipherKeyContext** keyHandle, CipherBase** cipher);

    int storeDataBlock(uint8_t* image, const uint8_t* block, TVPasswordRecord* password, uint8_t* shadow, bool testOnly,
                       bool encryptedMode);
    int storeRound(uint8_t* image, uint64_t startLength, const uint8_t* block, TVPasswordRecord* password,
                   uint8_t* shadow, bool testOnly, bool encryptedMode);
    int passwordWorker(PasswordChange mode, TVPasswordRecord* authorising, TVPasswordRecord* target,
                       TVPasswordRecord* replacement);
    // Seals a changed plain image; an encrypted primary takes it back and is encrypted again.
    void finishChange(uint8_t* image, const uint8_t* block);
    int processDataBlock(int (QKGHOST_Header::*visit)(uint8_t* image, const void* argument, bool* changed),
                         const void* argument);
    int findPublicKeyUser(uint8_t* image, const void* argument, bool* changed);
    int addKeyVisitor(uint8_t* image, const void* argument, bool* changed);
    void wipeRun(uint8_t* image, uint32_t first, uint32_t count, uint8_t* shadow);

    uint8_t primary_[kImageBytes];
    uint8_t working_[kImageBytes];
    uint64_t length_ = kFirstBlockBytes;
    iChannel* channel_ = nullptr;
    uint8_t shadow_[kSlotTableBytes] = {};
};

// The registry operations of this key generator.
ITVHeader* createHeader();
// The header of a container, or of a key-block backup file when one is given
// and has the backup's shape; none when neither holds a header.
ITVHeader* readDBFromKeyBlockBackup(iChannel* container, iChannel* backup);
// TV_OK with the volume described from the header, or TV_NOT_RECOGNISED.
int probe(iChannel* channel, TVVolumeInfo* info);

}  // namespace qkghost
