#include "engine/container/storage/archive_services.h"

namespace {
ArchiveServices services{};
}

const ArchiveServices& storage_archiveServices() { return services; }

ArchiveServices storage_setArchiveServices(const ArchiveServices& replacement) {
    const ArchiveServices previous = services;
    services = replacement;
    return previous;
}

bool storage_hasArchiveSignature(iChannel* channel, iStorage* archive) {
    return services.readSignature && services.readSignature(channel, archive);
}
