/*
 * Presents the record at a directory walk's current position as file attributes, times, sizes,
 * names and identities. The getters look the record up again on each call, so they follow the walk
 * as it moves. The onUnitFound callback stops the walk at a match, and onBlockDone lets changes be
 * written before the next cluster is loaded. A query with empty path and pattern stands for the
 * root, which has no record and gets fixed answers.
 */
#include "engine/archive/archive_storage.h"
#include "engine/archive/cot.h"
#include "engine/archive/tva_file_system.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/crypto/base/engine_log.h"

cFindFileBlock::cFindFileBlock(const char* directory, std::u16string widePath, std::u16string pattern, uint32_t cluster,
                               cTVArchiveStorage& store)
    : iDirectoryObject(directory), pattern_(std::move(pattern)) {
    // Tests the member pattern_, because the parameter has been moved from. Both bases have a
    // path, hence the qualified names.
    rootQuery_ = iDirectoryObject::path.empty() && pattern_.empty();
    cDirectoryBlock::path = std::move(widePath);
    number = cluster;
    archive = &store;
}

const uint8_t* cFindFileBlock::getCurrentUnit() {
    if (currentUnit == kBeforeFirst) {
        engine_log_line('E', __FILE__, "getCurrentUnit", __LINE__, "No current unit yet");
        return nullptr;
    }
    // A finished walk leaves the position at the block's end, so this also answers null after the
    // last record.
    if (currentUnit >= length() || !unitIsValid(data.data() + currentUnit, length() - currentUnit)) {
        engine_log_line('E', __FILE__, "getCurrentUnit", __LINE__, "Current unit %u is past the block end %u",
                        currentUnit, length());
        return nullptr;
    }
    return data.data() + currentUnit;
}

uint32_t cFindFileBlock::getFileAttributes() {
    if (rootQuery_) return kFileAttributeDirectory;
    const uint8_t* u = getCurrentUnit();
    if (!u) engine_log_line('E', __FILE__, "getFileAttributes", __LINE__, "No current unit");
    return u ? unitAttributes(u) : 0;
}

uint64_t cFindFileBlock::getCreationTime() {
    const uint8_t* u = rootQuery_ ? nullptr : getCurrentUnit();
    return u ? unitCreationTime(u) : 0;
}

uint64_t cFindFileBlock::getLastAccessTime() {
    const uint8_t* u = rootQuery_ ? nullptr : getCurrentUnit();
    return u ? unitLastAccessTime(u) : 0;
}

uint64_t cFindFileBlock::getLastWriteTime() {
    const uint8_t* u = rootQuery_ ? nullptr : getCurrentUnit();
    return u ? unitLastWriteTime(u) : 0;
}

uint64_t cFindFileBlock::getFileSize() {
    const uint8_t* u = rootQuery_ ? nullptr : getCurrentUnit();
    return u ? unitBodySize(u) : 0;
}

uint64_t cFindFileBlock::getAllocationSize() {
    const uint8_t* u = rootQuery_ ? nullptr : getCurrentUnit();
    // The embedded test comes first: there the body field is an offset inside the record, not a
    // cluster number. A chain that cannot be measured also gives 0.
    if (!u || unitType(u) == tva_unit::kEmbedded || unitHasNoBody(u) || unitBody(u) == 0) return 0;
    uint64_t stored = 0;
    return storedChainLength(archive->archive, unitBody(u), &stored) == TVA_OK ? stored : 0;
}

// The text lives in wideName_ and lasts until the next call here or to getFileName. The root gives
// an empty name, while a missing record gives null.
const uint16_t* cFindFileBlock::getFileNameW() {
    const uint8_t* u = nullptr;
    if (!rootQuery_ && !(u = getCurrentUnit())) return nullptr;
    wideName_ = u ? unitName(u) : std::u16string();
    return reinterpret_cast<const uint16_t*>(wideName_.c_str());
}

const char* cFindFileBlock::getFileName() {
    // Called for its effect too: it refreshes wideName_, which is converted next.
    if (!getFileNameW()) return nullptr;
    name_ = fromUnitText(wideName_);
    return name_.c_str();
}

bool cFindFileBlock::isDirectory() {
    if (rootQuery_) return true;
    const uint8_t* u = getCurrentUnit();
    return u && isDirectoryUnit(u);
}

const uint16_t* cFindFileBlock::getCurrentPathW() {
    return reinterpret_cast<const uint16_t*>(cDirectoryBlock::path.c_str());
}

uint64_t cFindFileBlock::getEntryIdentity() {
    const uint8_t* u = rootQuery_ ? nullptr : getCurrentUnit();
    if (!u || !isDirectoryUnit(u) || unitType(u) == tva_unit::kEmbedded || unitBody(u) == tva_unit::kNoBody) return 0;
    // Adding one keeps 0 free to mean no identity: a chain at cluster 7 gives 8.
    return uint64_t(unitBody(u)) + 1;
}

uint64_t cFindFileBlock::getItemIdentity() {
    if (rootQuery_) return 0;
    if (uint64_t chain = getEntryIdentity()) return chain;
    if (!getCurrentUnit()) return 0;
    // A record's offset fits in 19 bits; cluster and offset together stay
    // above every chain identity (at most 2^32) and below 2^52.
    static_assert(kTvaMaxClusterBytes <= 1u << 19);
    constexpr uint64_t kRecordPlaces = uint64_t(1) << 51;
    // Cluster 3 with offset 100 gives 2^51 + 1572864 + 100. The number is widened before the
    // shift, or its high bits would be lost.
    return kRecordPlaces + (uint64_t(number) << 19) + currentUnit;
}

// Being non-zero, this ends the walk with currentUnit on the match; globalWalkDirectory passes the
// code on without logging it.
int cFindFileBlock::onUnitFound(uint8_t*, void*) { return TVA_UNIT_FOUND; }

int cFindFileBlock::onBlockDone() { return archive->archive.readOnly ? TVA_OK : archive->flushDirectoryBlock(*this); }
