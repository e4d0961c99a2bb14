#pragma once

#include "engine/container/storage/archive_services.h"

// The archive's entry points for the storage layer: archive objects, the
// head-signature probe, the channel password operations and the in-use mark.
ArchiveServices tvaArchiveServices();
