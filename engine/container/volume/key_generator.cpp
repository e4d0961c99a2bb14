#include "engine/container/volume/key_generator.h"

#include <memory>

#include "engine/container/engine_status.h"
#include "engine/container/legacy/qksha_header.h"

// The current generator's operations live with its header code; until that is
// linked in, the weak references stay null and only the legacy generator runs.
namespace qkghost {
ITVHeader* createHeader() __attribute__((weak));
ITVHeader* readDBFromKeyBlockBackup(iChannel* container, iChannel* backup) __attribute__((weak));
int probe(iChannel* channel, TVVolumeInfo* info) __attribute__((weak));
}  // namespace qkghost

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
    [] { return qkghost::createHeader(); },
    [](iChannel* channel, void* backupSource) {
        return qkghost::readDBFromKeyBlockBackup(channel, static_cast<iChannel*>(backupSource));
    },
    [](iChannel* channel, TVVolumeInfo* info) { return qkghost::probe(channel, info); },
};

bool currentGeneratorLinked() { return qkghost::createHeader && qkghost::readDBFromKeyBlockBackup && qkghost::probe; }

struct Table {
    const TVKeyGenerator* entries[2];
    size_t count;
};

const Table& table() {
    static const Table instance = [] {
        Table t{{&legacyGenerator}, 1};
        if (currentGeneratorLinked()) t.entries[t.count++] = &currentGenerator;
        return t;
    }();
    return instance;
}

}  // namespace

const TVKeyGenerator* const* tv_key_generators(size_t* count) {
    *count = table().count;
    return table().entries;
}

const TVKeyGenerator* tv_key_generator(uint32_t id) {
    for (size_t i = 0; i < table().count; ++i)
        if (table().entries[i]->id == id) return table().entries[i];
    return nullptr;
}

ITVHeader* TVOpenHeader(iChannel* channel, void* backupSource) {
    if (!channel) return nullptr;
    for (size_t i = 0; i < table().count; ++i) {
        const TVKeyGenerator* generator = table().entries[i];
        if (ITVHeader* header = generator->open(channel, backupSource)) {
            header->keyGenerator = generator;
            return header;
        }
    }
    return nullptr;
}

int TVGetKeyGenerator(iChannel* channel, uint32_t* kind, bool* damaged) {
    std::unique_ptr<ITVHeader> header(TVOpenHeader(channel, nullptr));
    if (!header) return TV_NOT_RECOGNISED;
    if (kind) *kind = header->keyGenerator->id == kKeyGeneratorLegacy ? 0 : 1;
    if (damaged) *damaged = header->isHeaderDamaged();
    return TV_OK;
}
