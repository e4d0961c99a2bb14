#pragma once

#include <cstdint>
#include <string>

#include "engine/contracts/ifile_object.h"
#include "engine/crypto/base/secure_bytes.h"

class cClusterDecodeWork;
class cTVArchiveStorage;

// An open file of an archive. Bodies of 1 to 511 bytes live inside the unit
// record, larger ones in a cluster chain; writes move a body between the two
// forms, always storing the new form before the old one is let go.
class cTVAFileObject : public iFileObject {
public:
    // Takes a copy of the record; directory is the path of the directory
    // that holds it.
    cTVAFileObject(cTVArchiveStorage& store, const uint8_t* unit, std::u16string directory);
    ~cTVAFileObject() override = default;

    int32_t setAttributes(uint32_t value) override;
    int32_t setCreationTime(uint64_t ticks) override;
    int32_t setLastAccessTime(uint64_t ticks) override;
    int32_t setLastWriteTime(uint64_t ticks) override;
    int32_t read(void* buffer, uint32_t length, int32_t* bytesRead) override;
    // On a read-only archive, the decode of the cluster the read at the
    // position starts in, when it is large and not cached.
    std::unique_ptr<iDetachedReadWork> detachReadWork(uint32_t length) override;
    void adoptReadWork(std::unique_ptr<iDetachedReadWork> work) override;
    // On a read-only archive, a read within one uncached cluster.
    std::unique_ptr<iDetachedReadWork> detachRead(uint32_t length) override;
    int64_t seek(int64_t offset, int32_t mode) override;
    int32_t write(const void* buffer, uint32_t length, int32_t* bytesWritten) override;
    int32_t flush() override;
    int32_t close() override;
    int32_t setEndOfFile() override;

    const uint8_t* unit() const { return unit_.data(); }
    const std::u16string& directory() const { return directory_; }
    // Stamps the access time of an open without asking for a write-back.
    void touchAccessTime();

private:
    uint64_t bodySize() const;
    int readFromClusters(uint8_t* buffer, uint32_t length, uint32_t* count);
    // The cluster of the chain that holds the byte at position, kLast past
    // the chain's end; false when the chain is longer than the table.
    bool clusterAt(uint64_t position, uint32_t* cluster) const;
    // The decode of the cluster the position lies in, on a read-only archive
    // whose cache does not hold it; none else.
    std::unique_ptr<cClusterDecodeWork> uncachedClusterWork();
    // The read of a body kept in a chain of clusters, from the position.
    int readFromChain(uint8_t* buffer, uint32_t length, uint32_t* count);
    int writeEmbeddedUnit(const uint8_t* data, uint32_t length, uint32_t* count, bool truncate);
    int writeIntoClusters(const uint8_t* data, uint32_t length, uint32_t* count, bool truncate);
    // A new record of this name holding the given body (embedded below 512
    // bytes, else in a new chain) stored in place of the current one.
    int replaceBody(uint32_t directory, uint8_t* body, uint64_t size);
    int refresh(uint32_t directory);
    int syncUnitClusters();

    cTVArchiveStorage& store_;
    cSecureBytes unit_;
    std::u16string directory_;
    uint64_t position_ = 0;
    bool changed_ = false;  // a setter changed the record copy
};
