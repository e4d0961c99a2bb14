#include "engine/fsdrivers/exfat/exfat_file_object.h"

#include "base/memory/secure_wipe.h"
#include "engine/contracts/drive_table.h"
#include "engine/fsdrivers/exfat/fat_time.h"

namespace {
constexpr uint64_t kFatFileLimit = 0xFFFFFFFF;
}

cExFatFileObject::~cExFatFileObject() { secure_wipe(&file, sizeof file); }

int32_t cExFatFileObject::read(void* buffer, uint32_t length, int32_t* bytesRead) {
    uint32_t done = 0;
    FATRESULT result = f_read(&file, buffer, length, &done);
    *bytesRead = static_cast<int32_t>(done);
    return result;
}

std::optional<iFileObject::DataRun> cExFatFileObject::dataRun(uint32_t length) {
    DataRun run;
    if (!file.volume || !f_datarun(&file, length, &run.sector, &run.sectors)) return std::nullopt;
    run.volume = driveTableVolume(file.volume->drive);
    run.offset = static_cast<uint32_t>(file.position % kFatSectorSize);
    if (!run.volume || run.volume->getSectorSize() != kFatSectorSize) return std::nullopt;
    return run;
}

int64_t cExFatFileObject::seek(int64_t offset, int32_t mode) {
    int64_t base = mode == kSeekCurrent ? static_cast<int64_t>(file.position)
                   : mode == kSeekEnd   ? static_cast<int64_t>(file.size)
                                        : 0;
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
    uint64_t target = static_cast<uint64_t>(base + offset);
    bool exfat = file.volume && file.volume->fsType == FS_EXFAT;
    if (!exfat && target > kFatFileLimit) return -1;
    if (f_seek(&file, target) != FAT_OK) return -1;
    return static_cast<int64_t>(file.position);
}

int32_t cExFatFileObject::write(const void* buffer, uint32_t length, int32_t* bytesWritten) {
    uint32_t done = 0;
    FATRESULT result = f_write(&file, buffer, length, &done);
    *bytesWritten = static_cast<int32_t>(done);
    return result;
}

int32_t cExFatFileObject::flush() { return f_sync(&file); }

int32_t cExFatFileObject::close() {
    if (static_cast<uint32_t>(lastAccessTime)) f_setaccess(&file, fatTimeFromTicks(lastAccessTime));
    FATRESULT result = f_close(&file);
    // Attributes and a time set through the handle are stored now; a file
    // given none (every file only read) is not walked to again. A file
    // opened by its place in a listing has no path to set them through.
    const bool settings = attributes != kFileAttributesUnset || static_cast<uint32_t>(lastWriteTime);
    if (result == FAT_OK && settings && name.wide() && name.wide()[0]) {
        FATFILEINFO info;
        if (f_stat(name.wide(), &info) == FAT_OK) {
            if (attributes != kFileAttributesUnset) f_setattr(name.wide(), static_cast<uint8_t>(attributes), 0xFF);
            if (static_cast<uint32_t>(lastWriteTime)) {
                uint32_t stamp = fatTimeFromTicks(lastWriteTime);
                info.fileDate = static_cast<uint16_t>(stamp >> 16);
                info.fileTime = static_cast<uint16_t>(stamp);
            }
            f_settime(name.wide(), &info);
        }
    }
    name.freeNarrow();
    name.freeWide();
    return result;
}

int32_t cExFatFileObject::setEndOfFile() { return f_truncate(&file); }

uint64_t cExFatFileObject::getSize(uint64_t* position) {
    if (position) *position = file.position;
    return file.size;
}

bool cExFatFileObject::isEndOfFile() { return file.position == file.size; }
