#pragma once

#include <cstdint>

#include "engine/fsdrivers/fat/fat_types.h"

// Names: path segments into long and 8.3 short forms, numbered short names,
// and the checksums and hashes of the FAT and exFAT formats.

// Parses the next segment of *path into the volume's nameBuffer (long form,
// zero-terminated) and directory->shortName (short form and flags), and
// advances *path past it and the separators that follow.
FATRESULT fatParseSegment(FATDIR* directory, const uint16_t** path);

// The short name with numbered tail n (from 6 on a hash of the long name).
void fatNumberedShortName(uint8_t out[11], const uint8_t base[11], const uint16_t* longName, unsigned n);

uint8_t fatShortNameChecksum(const uint8_t name[11]);
uint16_t fatExfatNameHash(const uint16_t* name, unsigned length);
// Checksum of an exFAT entry set of `entries` entries (bytes 2 and 3 skipped).
uint16_t fatEntrySetChecksum(const uint8_t* set, unsigned entries);

unsigned fatNameLength(const uint16_t* name);
