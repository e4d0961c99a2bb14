#pragma once

#include "engine/contracts/archive_services.h"

// The archive's entry points for the storage layer: archive objects, the
// head-signature probe, the channel password operations and the in-use mark.
ArchiveServices tvaArchiveServices();
