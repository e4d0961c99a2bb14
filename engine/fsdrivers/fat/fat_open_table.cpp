/*
 * Records which files and directory searches are open on the volumes, so that callers can refuse
 * opens and changes that would collide. An object is known by its volume, directory cluster and
 * entry offset; a null volume marks a free entry. findEntry and freeEntry take no lock and count
 * on their caller holding fatSharedGuard. The slot fatOpenTableEnter returns must come back
 * through fatOpenTableRelease.
 */
#include "engine/fsdrivers/fat/fat_open_table.h"

FATOPENENTRY fatOpenTable[kFatOpenTableSize] = {};
std::mutex fatSharedGuard;

namespace {
uint16_t mountCounter = 0;
}

void fatOpenTableForget(FATFS* volume) {
    std::lock_guard<std::mutex> guard(fatSharedGuard);
    for (FATOPENENTRY& entry : fatOpenTable)
        if (entry.volume == volume) entry = {};
}

uint16_t fatNextMountId() {
    std::lock_guard<std::mutex> guard(fatSharedGuard);
    return ++mountCounter;
}

namespace {
FATOPENENTRY* findEntry(FATFS* volume, uint32_t directoryCluster, uint32_t entryOffset) {
    for (FATOPENENTRY& entry : fatOpenTable)
        if (entry.volume == volume && entry.directoryCluster == directoryCluster && entry.entryOffset == entryOffset)
            return &entry;
    return nullptr;
}

FATOPENENTRY* freeEntry() {
    for (FATOPENENTRY& entry : fatOpenTable)
        if (!entry.volume) return &entry;
    return nullptr;
}
}  // namespace

FATRESULT fatOpenTableCheck(FATFS* volume, uint32_t directoryCluster, uint32_t entryOffset, uint8_t mode) {
    std::lock_guard<std::mutex> guard(fatSharedGuard);
    // 0x3E covers the mode bits other than FAT_READ, so a reader may join readers but not a
    // writer.
    if (FATOPENENTRY* entry = findEntry(volume, directoryCluster, entryOffset))
        return (mode & 0x3E) || entry->count == kFatOpenExclusive ? FAT_LOCKED : FAT_OK;
    return freeEntry() ? FAT_OK : FAT_TOO_MANY_OPEN;
}

bool fatOpenTableContains(FATFS* volume, uint32_t directoryCluster, uint32_t entryOffset) {
    std::lock_guard<std::mutex> guard(fatSharedGuard);
    return findEntry(volume, directoryCluster, entryOffset) != nullptr;
}

bool fatOpenTableHasRoom() {
    std::lock_guard<std::mutex> guard(fatSharedGuard);
    return freeEntry() != nullptr;
}

uint32_t fatOpenTableEnter(FATFS* volume, uint32_t directoryCluster, uint32_t entryOffset, bool writing) {
    std::lock_guard<std::mutex> guard(fatSharedGuard);
    FATOPENENTRY* entry = findEntry(volume, directoryCluster, entryOffset);
    if (entry) {
        // Readers stop at 255, because a count of 256 would read as a writer.
        if (writing || entry->count >= kFatOpenExclusive - 1) return 0;
        ++entry->count;
    } else {
        if (!(entry = freeEntry())) return 0;
        *entry = {volume, directoryCluster, entryOffset, static_cast<uint16_t>(writing ? kFatOpenExclusive : 1)};
    }
    return static_cast<uint32_t>(entry - fatOpenTable) + 1;
}

FATRESULT fatOpenTableRelease(uint32_t slot) {
    if (slot < 1 || slot > kFatOpenTableSize) return FAT_INTERNAL_ERROR;
    std::lock_guard<std::mutex> guard(fatSharedGuard);
    FATOPENENTRY& entry = fatOpenTable[slot - 1];
    // A writer's 256 is a mark, not a tally: counting it down to 255 would leave an entry that
    // looks like 255 readers.
    if (entry.count == kFatOpenExclusive || entry.count <= 1)
        entry = {};
    else
        --entry.count;
    return FAT_OK;
}
