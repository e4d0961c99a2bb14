#include "engine/contracts/archive_services.h"

namespace {
// Empty until the library that assembles the engine installs the archive's;
// made on first use so that no static initialiser sees it unmade.
ArchiveServices& services() {
    static ArchiveServices installed{};
    return installed;
}
}  // namespace

const ArchiveServices& storage_archiveServices() { return services(); }

ArchiveServices storage_setArchiveServices(const ArchiveServices& replacement) {
    const ArchiveServices previous = services();
    services() = replacement;
    return previous;
}

bool storage_hasArchiveSignature(iChannel* channel, iStorage* archive) {
    const ArchiveServices& current = services();
    return current.readSignature && current.readSignature(channel, archive);
}
