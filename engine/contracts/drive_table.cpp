/*
 * Keeps volume pointers in one static array without owning them: replacing or clearing a slot
 * deletes nothing, and finding a free slot does not reserve it.
 */
#include "engine/contracts/drive_table.h"

namespace {
iVolume* driveTable[kDriveTableSlots] = {};
}

uint8_t driveTableFirstFree() {
    for (uint8_t index = 0; index < kDriveTableSlots; ++index)
        if (!driveTable[index]) return index;
    return kDriveIndexNone;
}

iVolume* driveTableVolume(uint8_t index) { return index < kDriveTableSlots ? driveTable[index] : nullptr; }

void driveTableSet(uint8_t index, iVolume* volume) {
    if (index < kDriveTableSlots) driveTable[index] = volume;
}
