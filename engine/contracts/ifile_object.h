#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/contracts/detached_read_work.h"
#include "engine/contracts/fs_types.h"
#include "engine/contracts/ivolume.h"
#include "engine/crypto/base/dual_string.h"

// An open file. The times are loaded at open and written back at close; the
// setters only record the new values.
class iFileObject {
public:
    virtual int32_t setAttributes(uint32_t value);
    virtual int32_t setCreationTime(uint64_t ticks);
    virtual int32_t setLastAccessTime(uint64_t ticks);
    virtual int32_t setLastWriteTime(uint64_t ticks);
    virtual ~iFileObject() = default;
    virtual int32_t read(void* buffer, uint32_t length, int32_t* bytesRead) = 0;
    // The part of the next read of length bytes that may run without the
    // caller's locks, none where there is none (the default); adoptReadWork
    // takes it back, run or not, before that read.
    virtual std::unique_ptr<iDetachedReadWork> detachReadWork(uint32_t length);
    virtual void adoptReadWork(std::unique_ptr<iDetachedReadWork> work);
    // The whole next read of length bytes as work that gives its bytes
    // (iDetachedReadWork::copyRead) without the caller's locks, for a caller
    // that closes the file before running it: by default the read of its
    // dataRun's sectors, none where there is none.
    virtual std::unique_ptr<iDetachedReadWork> detachRead(uint32_t length);
    // Where the next read of length bytes lies, when it lies in one run of
    // its volume's sectors and needs nothing but their bytes: a read of them
    // without the caller's locks (iVolume::readSectorsUnlocked) gives the
    // same bytes as that read. None where there is none (the default).
    struct DataRun {
        iVolume* volume = nullptr;
        uint64_t sector = 0;  // in the volume's sectors
        uint64_t sectors = 0;
        uint32_t offset = 0;  // of the first byte in the first sector
    };
    virtual std::optional<DataRun> dataRun(uint32_t length);
    // Returns the new absolute position, or -1 when refused.
    virtual int64_t seek(int64_t offset, int32_t mode) = 0;
    virtual int32_t write(const void* buffer, uint32_t length, int32_t* bytesWritten) = 0;
    virtual int32_t flush() = 0;
    virtual int32_t close() = 0;
    // The data ends at the current position.
    virtual int32_t setEndOfFile() = 0;
    // The size; the position is stored through position when given and left unchanged.
    virtual uint64_t getSize(uint64_t* position);
    virtual bool isEndOfFile();
    // Applies the given values (each may be none) in the order attributes,
    // creation, access, write, stopping at the first failure.
    virtual bool setInfo(const uint32_t* attributes, const uint64_t* creation, const uint64_t* access,
                         const uint64_t* write);

    cDualString name;
    uint32_t attributes = kFileAttributesUnset;
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;

protected:
    iFileObject() = default;
    iFileObject(const iFileObject&) = delete;
    iFileObject& operator=(const iFileObject&) = delete;
};
