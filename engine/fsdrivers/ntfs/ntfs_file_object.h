#pragma once

#include <cstdint>

#include "engine/contracts/ifile_object.h"
#include "engine/fsdrivers/ntfs/ntfs_headers.h"

// The open (unnamed) data stream of an NTFS file; holds the attribute and its
// inode until close.
class cNtfsFileObject : public iFileObject {
public:
    cNtfsFileObject(ntfs_volume* vol, uint32_t openFlags) : flags(openFlags), volume_(vol) {}
    ~cNtfsFileObject() override;

    int32_t read(void* buffer, uint32_t length, int32_t* bytesRead) override;
    // On a read-only volume, a read within one run of clusters of a plain
    // stream, below its initialized size.
    std::optional<DataRun> dataRun(uint32_t length) override;
    int64_t seek(int64_t offset, int32_t mode) override;
    int32_t write(const void* buffer, uint32_t length, int32_t* bytesWritten) override;
    int32_t flush() override { return 0; }
    int32_t close() override;
    int32_t setEndOfFile() override;
    uint64_t getSize(uint64_t* position) override;
    bool isEndOfFile() override;

    // Opens the data stream of the inode, which it takes over; false when
    // there is no inode or it has no data stream.
    bool open(ntfs_inode* inode);

    ntfs_attr* data = nullptr;
    uint64_t position = 0;
    uint32_t flags;

private:
    ntfs_volume* volume_;
};
