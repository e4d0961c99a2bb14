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
