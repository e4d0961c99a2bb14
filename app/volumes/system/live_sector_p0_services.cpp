#include "app/volumes/system/live_sector_p0_services.h"

#include "app/volumes/system/live_native_session_operations.h"
#include "app/volumes/system/native_scratch_checks.h"

namespace tessarine {

SectorP0Services liveSectorP0Services() {
    SectorP0Services services;
    services.resolve = canonicalFileURL;
    services.inspect = inspectSharedScratchSource;
    services.operations = liveNativeSessionOperations();
    return services;
}

}  // namespace tessarine
