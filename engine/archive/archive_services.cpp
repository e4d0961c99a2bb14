/*
 * Gathers the archive module's functions into the table the storage layer calls, recognising an
 * archive object by its runtime type.
 */
#include "engine/archive/archive_services.h"

#include "engine/archive/archive_keys.h"
#include "engine/archive/archive_storage.h"
#include "engine/archive/signature_io.h"

namespace {
iStorage* createArchiveObject(iUserQuery* query) { return new cTVArchiveStorage(query); }

bool probeSignature(iChannel* channel, iStorage* storage) {
    auto* archive = dynamic_cast<cTVArchiveStorage*>(storage);
    uint64_t position = 0;
    // An object that is not an archive storage makes the cast null; the signature is then still
    // read, but stored nowhere.
    return readSignature(channel, archive ? &archive->archive.signature : nullptr, &position, true, nullptr);
}

bool isArchiveObject(const iStorage* storage) { return dynamic_cast<const cTVArchiveStorage*>(storage) != nullptr; }
}  // namespace

ArchiveServices tvaArchiveServices() {
    return ArchiveServices{createArchiveObject, probeSignature,        changePassword, addPassword,
                           removePassword,      readArchiveBusiedName, isArchiveObject};
}
