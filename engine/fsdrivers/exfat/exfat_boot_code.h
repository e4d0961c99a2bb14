#pragma once

#include <cstdint>

class iVolume;

// Puts the boot code and a disk signature taken from the current time into
// sector 0 of a freshly formatted volume: 0 done, 2 a read or write failed,
// 9 sector 0 carries no boot signature (nothing is written).
int exfatWriteBootCode(iVolume* volume);
