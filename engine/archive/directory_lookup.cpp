/*
 * Resolves paths and names through chains of directory clusters and walks such chains with a name
 * pattern. A path starts at cluster 0, and the body of the directory found for one component is
 * the chain searched for the next. Lookup and walk both bound their steps by the table size, so a
 * looping chain ends with an error. The walk's position lives in the block, which lets a caller
 * stop at a match and later resume behind it.
 */
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/archive/cot.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/crypto/base/engine_log.h"

using namespace tva_unit;

// An empty path gives cluster 0, the root. On failure *cluster stays at the last directory that
// was resolved.
int cTVArchiveStorage::getDirectoryCluster(const std::u16string& path, uint32_t* cluster) {
    *cluster = 0;
    for (const std::u16string& name : unitPathComponents(path)) {
        uint32_t at = *cluster;
        cSecureBytes copy;
        if (int rc = globalFindUnit(name, &at, &copy)) return rc;
        // Only a directory's chain holds records: a file's body is never
        // walked or changed as a directory.
        if (!isDirectoryUnit(copy.data()) || unitType(copy.data()) == kEmbedded) return TVA_NOT_FOUND;
        *cluster = unitBody(copy.data());
    }
    return TVA_OK;
}

// On success *cluster is the cluster that holds the record; when the name is absent it is the last
// one of the chain.
int cTVArchiveStorage::globalFindUnit(const std::u16string& name, uint32_t* cluster, cSecureBytes* copy) {
    uint64_t steps = 0;
    while (true) {
        // With a table of 10 entries the eleventh step fails, since a chain without a loop cannot
        // be longer.
        if (*cluster >= archive.table.size() || ++steps > archive.table.size())
            return engine_print_error(TVA_CLUSTER_OUT_OF_RANGE, __FILE__, __LINE__, "globalFindUnit");
        cDirectoryBlock block;
        block.number = *cluster;
        if (readArchiveCluster(block, tvaCacheDirectory))
            return engine_print_error(TVA_DIRECTORY_UNREADABLE, __FILE__, __LINE__, "globalFindUnit");
        if (const uint8_t* unit = block.findUnit(name)) {
            // The block dies with this pass of the loop, so the record has to be copied out before
            // returning.
            if (copy && !copyUnit(unit, *copy))
                return engine_print_error(TVA_NO_MEMORY, __FILE__, __LINE__, "globalFindUnit");
            return TVA_OK;
        }
        uint32_t next = getNextCluster(*cluster);
        if (next == COTEntry::kLast || next == 0) return TVA_NOT_FOUND;
        *cluster = next;
    }
}

int cTVArchiveStorage::walkDirectory(cDirectoryBlock& block, const std::u16string& pattern, void* argument) {
    uint32_t end = block.length();
    if (end == 0) return TVA_OK;
    uint32_t at = block.currentUnit;
    if (at == cDirectoryBlock::kBeforeFirst) {
        at = 0;
    } else {
        if (at >= end) return TVA_OK;
        if (!unitIsValid(block.data.data() + at, end - at)) return ENGINE_ERROR(TVA_BAD_STATE);
        // The position still names the record reported last. With records at 0, 100 and 200, a
        // walk stopped at 100 goes on at 200.
        at += unitLength(block.data.data() + at);
    }
    while (at < end) {
        uint8_t* unit = block.data.data() + at;
        if (!unitIsValid(unit, end - at)) {
            block.currentUnit = at;
            return ENGINE_ERROR(TVA_BAD_STATE);
        }
        // Set before the callback, so that code reading the current record sees the one being
        // reported.
        block.currentUnit = at;
        if (unitType(unit) != kUnlisted && unitType(unit) != kDeleted && matchUnitName(unitName(unit), pattern)) {
            if (int rc = block.onUnitFound(unit, argument)) return rc;
        }
        at += unitLength(unit);
    }
    block.currentUnit = end;
    return TVA_OK;
}

int cTVArchiveStorage::globalWalkDirectory(cDirectoryBlock& block, const std::u16string& pattern, void* argument) {
    auto reload = [&]() -> int {
        int rc = readArchiveCluster(block, tvaCacheDirectory);
        if (rc) {
            engine_print_error(rc, __FILE__, __LINE__, "reloadCluster");
            return engine_print_error(rc, __FILE__, __LINE__, "globalWalkDirectory");
        }
        block.currentUnit = cDirectoryBlock::kBeforeFirst;
        return TVA_OK;
    };
    // No data and an untouched position mean a first call; a resumed walk keeps its loaded block.
    if (block.data.length() == 0 && block.currentUnit == cDirectoryBlock::kBeforeFirst)
        if (int rc = reload()) return rc;
    int rc = TVA_OK;
    while (true) {
        rc = walkDirectory(block, pattern, argument);
        if (rc) break;
        // Must come before the number changes and the reload replaces the image, or pending
        // changes would be lost.
        if ((rc = block.onBlockDone())) break;
        uint32_t next = getNextCluster(block.number);
        if (next == COTEntry::kLast || next == 0 || next >= archive.table.size()) return TVA_OK;
        // The counter is kept in the block, so the limit also holds across resumed calls.
        if (++block.clustersVisited >= archive.table.size()) {
            rc = TVA_BAD_STATE;  // the chain runs in a circle
            break;
        }
        block.number = next;
        if ((rc = reload())) return rc;
    }
    if (rc != TVA_UNIT_FOUND) {
        if (rc == TVA_STOPPED) block.onBlockDone();
        engine_print_error(rc, __FILE__, __LINE__, "globalWalkDirectory");
    }
    return rc;
}
