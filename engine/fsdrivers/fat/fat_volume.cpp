#include "engine/fsdrivers/fat/fat_volume.h"

#include <cstdlib>

#include "base/memory/secure_wipe.h"
#include "engine/fsdrivers/fat/fat_disk.h"
#include "engine/fsdrivers/fat/fat_lock.h"
#include "engine/fsdrivers/fat/fat_open_table.h"

namespace {
FATFS* fatDrives[kFatDriveCount] = {};
}

FATFS* fatRegisteredVolume(int drive) { return drive >= 0 && drive < kFatDriveCount ? fatDrives[drive] : nullptr; }

int fatParseDrive(const uint16_t** path) {
    const uint16_t* text = *path;
    if (!text) return -1;
    const uint16_t* colon = text;
    while (*colon >= 0x20 && *colon != ':') ++colon;
    if (*colon != ':') return 0;
    if (colon - text != 1 || text[0] < '0' || text[0] > '9') return -1;
    *path = colon + 1;
    return text[0] - '0';
}

FATRESULT fatfs_mount(FATFS* volume, const uint16_t* path, int mountNow) {
    const uint16_t* rest = path;
    int drive = fatParseDrive(&rest);
    if (drive < 0) return FAT_INVALID_DRIVE;
    if (FATFS* old = fatDrives[drive]) {
        fatOpenTableForget(old);
        if (!ff_del_syncobj(&old->lock)) return FAT_INTERNAL_ERROR;
        old->fsType = FS_NONE;
    }
    if (volume) {
        volume->fsType = FS_NONE;
        if (!ff_new_syncobj(static_cast<uint8_t>(drive), &volume->lock)) return FAT_INTERNAL_ERROR;
    }
    fatDrives[drive] = volume;
    if (!mountNow) return FAT_OK;
    FATFS* found = nullptr;
    rest = path;
    FATRESULT result = fatFindVolume(&rest, &found, 0);
    if (result != FAT_INVALID_DRIVE && result != FAT_NOT_REGISTERED && result != FAT_LOCK_FAILED)
        fatUnlockVolume(found);
    return result;
}

FATRESULT fatFindVolume(const uint16_t** path, FATFS** volume, uint8_t mode) {
    *volume = nullptr;
    int drive = fatParseDrive(path);
    if (drive < 0) return FAT_INVALID_DRIVE;
    FATFS* fs = fatDrives[drive];
    if (!fs) return FAT_NOT_REGISTERED;
    if (!ff_lock_syncobj(fs->lock)) return FAT_LOCK_FAILED;
    *volume = fs;
    bool writing = (mode & kFatWritingModes) != 0;
    uint8_t status = fatdisk_status(static_cast<uint8_t>(drive));
    if (fs->fsType != FS_NONE && !(status & STA_NOINIT))
        return writing && (status & STA_PROTECT) ? FAT_WRITE_PROTECTED : FAT_OK;
    fs->fsType = FS_NONE;
    fs->drive = static_cast<uint8_t>(drive);
    if (status & STA_NOINIT) return FAT_NOT_READY;
    if (writing && (status & STA_PROTECT)) return FAT_WRITE_PROTECTED;
    return fatMountVolume(fs);
}

FATRESULT fatValidateObject(FATOBJECT* object) {
    FATFS* fs = object ? object->volume : nullptr;
    if (!fs || fs->fsType == FS_NONE || object->mountId != fs->mountId) return FAT_INVALID_OBJECT;
    if (!ff_lock_syncobj(fs->lock)) return FAT_LOCK_FAILED;
    if (fatdisk_status(fs->drive) & STA_NOINIT) {
        ff_unlock_syncobj(fs->lock);
        return FAT_INVALID_OBJECT;
    }
    return FAT_OK;
}

void fatUnlockVolume(FATFS* volume) {
    if (volume) ff_unlock_syncobj(volume->lock);
}

FATRESULT fatLendWorkBuffers(FATFS* volume) {
    auto* work = static_cast<uint8_t*>(std::calloc(1, kFatWorkBytes));
    if (!work) return FAT_NO_MEMORY;
    volume->nameBuffer = reinterpret_cast<uint16_t*>(work);
    volume->entrySetBuffer = work + kFatNameUnits * 2;
    return FAT_OK;
}

void fatReturnWorkBuffers(FATFS* volume) {
    if (!volume->nameBuffer) return;
    secure_wipe(volume->nameBuffer, kFatWorkBytes);  // names of the volume's files
    std::free(volume->nameBuffer);
    volume->nameBuffer = nullptr;
    volume->entrySetBuffer = nullptr;
}
