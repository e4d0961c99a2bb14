#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/fsdrivers/fat/fat_types.h"

// Damage met while serving a volume is logged once per mount, however often
// listings and lookups meet it again.

// True the first time since the mount that the damage at `place` (a byte
// position on the volume) is reported.
bool fatFirstReport(FATFS* fs, uint64_t place);

// The UTF-8 form of `count` name units, for log lines.
std::string fatLogText(const uint16_t* units, size_t count);
