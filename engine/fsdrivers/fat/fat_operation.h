#pragma once

#include "engine/fsdrivers/fat/fat_volume.h"

// The frame of one driver operation: the volume found and locked (path
// operations) or the open object checked and locked (object operations),
// the work buffers lent, and both returned when the frame ends.
class FatOperation {
public:
    // A path operation: consumes the drive prefix of *path.
    FatOperation(const uint16_t** path, uint8_t mode) {
        result = fatFindVolume(path, &fs, mode);
        locked = result != FAT_INVALID_DRIVE && result != FAT_NOT_REGISTERED && result != FAT_LOCK_FAILED;
        lend();
    }
    // An operation on an open file or directory.
    explicit FatOperation(FATOBJECT* object) {
        result = fatValidateObject(object);
        locked = result == FAT_OK;
        if (locked) fs = object->volume;
        lend();
    }
    ~FatOperation() {
        if (lent) fatReturnWorkBuffers(fs);
        if (locked) fatUnlockVolume(fs);
    }
    FatOperation(const FatOperation&) = delete;
    FatOperation& operator=(const FatOperation&) = delete;

    FATFS* fs = nullptr;
    FATRESULT result;

private:
    void lend() {
        if (result != FAT_OK) return;
        result = fatLendWorkBuffers(fs);
        lent = result == FAT_OK;
    }
    bool locked = false;
    bool lent = false;
};
