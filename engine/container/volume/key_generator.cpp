/*
 * Holds the table of key generators and picks an entry by id or by probing a channel. Opening asks
 * the generators in table order and attaches the matching one to the header; the kind query reads
 * its answer from that attachment.
 */
#include "engine/container/volume/key_generator.h"

#include <iterator>
#include <memory>

#include "engine/container/engine_status.h"
#include "engine/container/header/qkghost_header.h"
#include "engine/container/legacy/qksha_header.h"

namespace {

const TVKeyGenerator legacyGenerator = {
    kKeyGeneratorLegacy, "qksha/qksha256",       "Compatibility with Tessarine version 7", 7, 0, qksha::create_header,
    qksha::open_header,  qksha::describe_header,
};

const TVKeyGenerator currentGenerator = {
    kKeyGeneratorCurrent,
    "qkghost",
    "Default Tessarine version 8 key generator",
    3,
    1,
    qkghost::createHeader,
    // The backup source a getter carries is a channel over a key-block backup.
    [](iChannel* channel, void* backupSource) {
        return qkghost::readDBFromKeyBlockBackup(channel, static_cast<iChannel*>(backupSource));
    },
    qkghost::probe,
};

// Probe order: the legacy generator first.
const TVKeyGenerator* const generators[] = {&legacyGenerator, &currentGenerator};

}  // namespace

const TVKeyGenerator* const* tv_key_generators(size_t* count) {
    *count = std::size(generators);
    return generators;
}

// Returns null for an id that no entry has, so callers must check the result.
const TVKeyGenerator* tv_key_generator(uint32_t id) {
    for (const TVKeyGenerator* generator : generators)
        if (generator->id == id) return generator;
    return nullptr;
}

ITVHeader* TVOpenHeader(iChannel* channel, void* backupSource) {
    if (!channel) return nullptr;
    for (const TVKeyGenerator* generator : generators) {
        // The first generator to return a header wins and later ones are not asked, so table order
        // decides if two could match. The caller owns the header.
        if (ITVHeader* header = generator->open(channel, backupSource)) {
            header->keyGenerator = generator;
            return header;
        }
    }
    return nullptr;
}

int TVGetKeyGenerator(iChannel* channel, uint32_t* kind, bool* damaged) {
    // The header is opened just for this query and destroyed on return. Either output pointer may
    // be null.
    std::unique_ptr<ITVHeader> header(TVOpenHeader(channel, nullptr));
    if (!header) return TV_NOT_RECOGNISED;
    if (kind) *kind = header->keyGenerator->id == kKeyGeneratorLegacy ? 0 : 1;
    if (damaged) *damaged = header->isHeaderDamaged();
    return TV_OK;
}
