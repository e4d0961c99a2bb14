#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/container/header/itv_header.h"

class iChannel;

// One key generator of the engine: constant facts and three operations.
struct TVKeyGenerator {
    uint32_t id;
    const char* name;
    const char* description;
    uint32_t word1;  // kept for the record; nothing reads them
    uint32_t word2;
    // A new empty header object, or none.
    ITVHeader* (*create)();
    // The channel's header when this generator wrote it, else none.
    ITVHeader* (*open)(iChannel* channel, void* backupSource);
    // The volume described from the header alone; 11 when not recognised.
    int (*describe)(iChannel* channel, TVVolumeInfo* info);
};

constexpr uint32_t kKeyGeneratorLegacy = 3;
constexpr uint32_t kKeyGeneratorCurrent = 4;

// The engine's generators in probe order: the legacy one first.
const TVKeyGenerator* const* tv_key_generators(size_t* count);
const TVKeyGenerator* tv_key_generator(uint32_t id);

// The channel's header with its generator attached, or none.
ITVHeader* TVOpenHeader(iChannel* channel, void* backupSource);
// kind 0 legacy, 1 current; damaged from the header. 11 when none recognises it.
int TVGetKeyGenerator(iChannel* channel, uint32_t* kind, bool* damaged);
