#pragma once

#include <cstdint>

#include "engine/container/volume/helper_context.h"

// New header and key for the context's channel, by the getter's creation
// values (key-generator id 3 the legacy generator, anything else the current
// one); the volume is ready for writes. Writing the header and filling the
// data area are the caller's.
int TVCreateContainer(TVHelperContext* context);

// Called after each filled step with (position, end, progress object); zero
// cancels.
using TVFillProgress = int (*)(uint64_t position, uint64_t end, cProgressActor* progress);
// Fills the data area with random bytes in 1 MiB steps, syncing each step.
int TVFillVolumeRandom(TVVolume* volume, TVFillProgress callback, cProgressActor* progress);

// Writes the header's key-block backup through the channel; 12 without a header.
int TVWriteKeyBlockBackup(TVHelperContext* context, iChannel* channel, int openMode);
