#pragma once

#include <cstdint>

class iVolume;

// The process-wide table of four slots that the NTFS and FAT/exFAT file
// systems share: slot d holds the decrypted volume of the file system whose
// driveIndex is d. No lock of its own: callers hold the engine-wide lock.
constexpr uint8_t kDriveTableSlots = 4;
constexpr uint8_t kDriveIndexNone = 255;

// The first empty slot, or kDriveIndexNone when all four are taken.
uint8_t driveTableFirstFree();
// The volume in slot index, or none (also for an index above 3).
iVolume* driveTableVolume(uint8_t index);
// Stores volume (none clears) in slot index; an index above 3 is ignored.
void driveTableSet(uint8_t index, iVolume* volume);
