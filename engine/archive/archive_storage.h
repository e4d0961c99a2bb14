#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/archive/cluster_cache.h"
#include "engine/archive/directory_block.h"
#include "engine/archive/tva_archive.h"
#include "engine/contracts/istorage.h"
#include "engine/crypto/base/secure_bytes.h"

class cFile;
class cTVAFileSystem;

// The storage object of a TVA archive: the archive's on-disk state, its
// cluster cache and its file system, and every change of its directory tree.
class cTVArchiveStorage : public iStorage {
public:
    explicit cTVArchiveStorage(iUserQuery* query);
    ~cTVArchiveStorage() override;

    // iStorage
    int openStorage(const char* password, cProgressActor* progress, uint8_t readOnly, const uint8_t* keyBytes,
                    uint32_t keyLength, uint32_t* flags) override;
    int createStorage(const char* password, const uint8_t* keyMaterial, int32_t length, uint64_t size,
                      cProgressActor* progress) override;
    int changePassword(const char* password, const char* newPassword) override;
    int addPublicKeyUser(const uint8_t* recipient, uint64_t length, bool refuseIfPresent) override;
    int removePKEncSessKey(const uint8_t* fingerprint, uint64_t length) override;
    bool hasExtendedBlock() override;
    iChannel* detachChannels(iChannel** second, cProgressActor** progress) override;
    int getKindCode() override;
    int describeKeys(char* buffer, uint64_t* length) override;
    int exportPublicKeyUsers(uint8_t* buffer, uint32_t* length) override;
    int setBusiedName(const char* mark, int64_t length) override;

    // The archive's own password operations.
    int checkPassword(const char* password);
    int addPassword(const char* unused, const char* newPassword);
    int changePasswordExtended(const char* password);
    void setFlag(bool value) { archive.modified = value; }
    bool replaceExtendedKeyBlock(const uint8_t* block, int32_t length);

    // Attaches the channel to the archive state as well.
    void attachChannel(iChannel* ch);
    // Flush, in-use mark and channel handling when the file system goes away.
    int closeArchive();

    // Cluster images through the cache (kind 1 file data, 2 directory).
    int readArchiveCluster(cClusterBlock& block, uint32_t kind);
    // The plain image of a file data cluster, valid until the next cache
    // change: the cache's own when it holds the cluster, else scratch's,
    // read (and cached) through readArchiveCluster.
    int viewFileDataCluster(uint32_t cluster, cClusterBlock& scratch, const cSecureBytes** image);
    int writeClusterBlock(cClusterBlock& block, uint32_t kind, bool force);
    int flushDirectoryBlock(cDirectoryBlock& block);

    // Directory lookups; names compare exactly.
    int getDirectoryCluster(const std::u16string& path, uint32_t* cluster);
    int globalFindUnit(const std::u16string& name, uint32_t* cluster, cSecureBytes* copy);
    uint32_t getNextCluster(uint32_t cluster) const;
    int globalWalkDirectory(cDirectoryBlock& block, const std::u16string& pattern, void* argument);
    int walkDirectory(cDirectoryBlock& block, const std::u16string& pattern, void* argument);

    // Unit changes.
    int updateUnit(uint32_t cluster, cSecureBytes& copy);
    int freeUnitContent(uint8_t* unit, bool markDeleted);
    int removeUnit(uint32_t cluster, const std::u16string& name, bool force);
    int globalFindDirectoryBlockForUnit(uint32_t directory, cDirectoryBlock& block, const uint8_t* unit,
                                        const std::u16string* newName, uint32_t skipCluster = 0xFFFFFFFF);
    int createEmptyUnit(const std::u16string& path, bool asFile, bool force);
    int createNewUnitAndFill(uint32_t directory, const std::u16string& name, cFile* source, bool asFile, bool force);
    int writeEmbeddedFileBody(uint8_t* unit, cFile* source);
    int writeFileBody(uint8_t* unit, cFile* source, bool force);
    int moveItem(const std::u16string& destination, const std::u16string& source, const std::u16string& name,
                 const std::u16string* newName, bool force);
    // Puts a new form of a unit (same name) in place of the old one in its
    // directory: the new record is stored before the old one goes.
    int replaceUnit(uint32_t directory, const std::u16string& name, const uint8_t* newUnit);

    // Cluster table.
    bool ensureClusterTableSize(uint32_t cluster);
    uint32_t allocateCluster(uint32_t after);
    uint32_t appendCluster(uint32_t last);
    bool freeClusterChain(uint32_t first);
    uint64_t updateDataEnd();

    cTVArchive archive;
    iUserQuery* keyQuery;
    std::unique_ptr<cClusterCache> cache;
    bool deferredWrites = true;
    bool compacted = false;
    bool safeMove = true;

private:
    int openArchive(const char* password, cProgressActor* progress, bool readOnly);
    int createArchive(const char* password, const uint8_t* keyMaterial, int32_t length);
    void attachFileSystem();
    int createRootDirectory();
};
