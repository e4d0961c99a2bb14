#pragma once

#include "engine/contracts/ifile_object.h"
#include "engine/fsdrivers/fat/fat_file.h"

// An open file of the FAT/exFAT adapter; name holds the drive-prefixed path.
class cExFatFileObject : public iFileObject {
public:
    cExFatFileObject() = default;
    // The driver's file with its sector of file data is overwritten with zeros.
    ~cExFatFileObject() override;

    int32_t read(void* buffer, uint32_t length, int32_t* bytesRead) override;
    // The bytes of a read-only volume's file in one run of clusters (f_datarun).
    std::optional<DataRun> dataRun(uint32_t length) override;
    // exFAT positions are 64-bit; FAT files end at 4 GiB - 1.
    int64_t seek(int64_t offset, int32_t mode) override;
    int32_t write(const void* buffer, uint32_t length, int32_t* bytesWritten) override;
    int32_t flush() override;
    // Writes the last-access time, closes, then applies attributes and the last-write time.
    int32_t close() override;
    int32_t setEndOfFile() override;
    uint64_t getSize(uint64_t* position) override;
    bool isEndOfFile() override;

    FATFILE file;
};
