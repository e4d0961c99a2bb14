#pragma once

// The sector P0 diagnostic over the live system: the scratch checks of the
// shared scratch folder and the application's own native session operations.

#include "app/volumes/native/route/sector_p0_probe.h"

namespace tessarine {

SectorP0Services liveSectorP0Services();

}  // namespace tessarine
