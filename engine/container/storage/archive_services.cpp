#include "engine/container/storage/archive_services.h"

#include "engine/archive/archive_services.h"

namespace {
// The TVA archive unless a test substitutes other services; made on first use
// so that no other static initialiser can see it unset.
ArchiveServices& services() {
    static ArchiveServices installed = tvaArchiveServices();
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
