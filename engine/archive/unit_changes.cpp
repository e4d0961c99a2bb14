/*
 * Creates, updates, replaces, moves and removes unit records in directory blocks, together with
 * the cluster chains the records point to. An operation finds the block that holds a name or has
 * room for it, edits the block in memory and stores it with writeClusterBlock. The links of the
 * chains live in the archive table, which these methods share and change directly. The order of
 * steps matters: a new file's body is written before its record is stored, and a moved or replaced
 * record is stored in its new place no later than the old one is dropped.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/archive/cot.h"
#include "engine/archive/mem_file.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/contracts/user_query.h"
#include "engine/crypto/base/engine_log.h"

using namespace tva_unit;

namespace {
// Serves as the limit for the records in one directory block and as the size of the pieces a file
// body is cut into.
constexpr uint32_t kChangeCluster = kTvaMaxClusterBytes;
}  // namespace

// Finds the stored record by the name inside the copy, so the copy must still carry its stored
// name. On success the copy is filled again from the directory.
int cTVArchiveStorage::updateUnit(uint32_t cluster, cSecureBytes& copy) {
    std::u16string name = unitName(copy.data());
    if (int rc = globalFindUnit(name, &cluster, nullptr))
        return engine_print_error(rc, __FILE__, __LINE__, "updateUnit");
    cDirectoryBlock block;
    block.number = cluster;
    if (int rc = readArchiveCluster(block, tvaCacheDirectory))
        return engine_print_error(rc, __FILE__, __LINE__, "updateUnit");
    uint8_t* record = block.findUnit(name);
    if (!record) return engine_print_error(TVA_NOT_FOUND, __FILE__, __LINE__, "updateUnit");
    // The record is overwritten where it lies, so its type and length must not change; a record of
    // another form goes through replaceUnit.
    if (unitType(record) != unitType(copy.data()) || unitLength(record) != unitLength(copy.data()))
        return engine_print_error(TVA_INCONSISTENT, __FILE__, __LINE__, "updateUnit");
    // What lies behind the header in the stored record stays as it is, even if the copy differs
    // there.
    std::memcpy(record, copy.data(), kHeaderBytes);
    if (int rc = writeClusterBlock(block, tvaCacheDirectory, false)) return rc;
    return globalFindUnit(name, &cluster, &copy);
}

// Lets go of what a record owns, but changes only the table and the record in memory; the caller
// has to store the block. A directory must be empty, which is checked before anything is freed, so
// a refusal leaves its chain whole.
int cTVArchiveStorage::freeUnitContent(uint8_t* unit, bool markDeleted) {
    if (isDirectoryUnit(unit) && unitType(unit) != kEmbedded) {
        // Read every block: a dirty cached block may hold records that the
        // table does not show yet.
        uint64_t steps = 0;
        for (uint32_t c = unitBody(unit); c != COTEntry::kLast && c < archive.table.size(); c = getNextCluster(c)) {
            // A chain cannot have more links than the table has entries, so a higher count means
            // that it runs in a circle.
            if (++steps > archive.table.size() || !archive.table[c].inUse())
                return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, "freeUnitContent");
            cDirectoryBlock block;
            block.number = c;
            if (readArchiveCluster(block, tvaCacheDirectory) || block.length() != 0)
                return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, "freeUnitContent");
        }
    }
    if (unitType(unit) != kEmbedded) {
        freeClusterChain(unitBody(unit));
        // The record no longer names the freed chain, so a later step on it cannot free clusters
        // that may belong to another unit by then.
        setUnitBody(unit, kNoBody);
    }
    if (markDeleted) markUnitDeleted(unit);
    return TVA_OK;
}

// The lookup turns cluster from the start of the directory into the block holding the name. A
// missing unit is returned without a log entry, as callers may simply be trying.
int cTVArchiveStorage::removeUnit(uint32_t cluster, const std::u16string& name, bool force) {
    if (name.empty()) return ENGINE_ERROR(TVA_INVALID_NAME);  // the root's own header unit
    if (int rc = globalFindUnit(name, &cluster, nullptr)) {
        if (rc != TVA_NOT_FOUND) engine_print_error(rc, __FILE__, __LINE__, "removeUnit");
        return rc;
    }
    cDirectoryBlock block;
    block.number = cluster;
    if (int rc = readArchiveCluster(block, tvaCacheDirectory))
        return engine_print_error(rc, __FILE__, __LINE__, "removeUnit");
    uint8_t* record = block.findUnit(name);
    if (!record) return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, "removeUnit");
    if (int rc = freeUnitContent(record, true)) return engine_print_error(rc, __FILE__, __LINE__, "removeUnit");
    // The record was only marked so far; purging takes it out of the block, and the record pointer
    // must not be used after this.
    block.purgeDeleted();
    if (int rc = writeClusterBlock(block, tvaCacheDirectory, force))
        return engine_print_error(rc, __FILE__, __LINE__, "removeUnit");
    return TVA_OK;
}

// On success the block is either loaded and has room, or is a fresh empty one of which only the
// number is set. The caller adds the record and stores the block. TVA_EXISTS means that the name
// is taken somewhere in the chain.
int cTVArchiveStorage::globalFindDirectoryBlockForUnit(uint32_t directory, cDirectoryBlock& block, const uint8_t* unit,
                                                       const std::u16string* newName, uint32_t skipCluster) {
    // A new name changes the length of the record, so room is measured for the record as it will
    // be placed.
    uint64_t needed = placedUnitLength(unit, newName);
    std::u16string name = newName ? *newName : unitName(unit);
    if (directory == COTEntry::kLast) return engine_print_error(TVA_INCONSISTENT, __FILE__, __LINE__, __func__);
    // The same block object is used to walk the chain, which would discard a change still waiting
    // in it.
    if (block.pendingWrite)
        if (int rc = writeClusterBlock(block, tvaCacheDirectory, false)) return rc;
    block.release();
    // The whole chain is searched for the name, not only the blocks before
    // the one with room.
    uint32_t chosen = COTEntry::kLast, last = directory;
    uint64_t steps = 0;
    for (uint32_t c = directory;;) {
        if (c >= archive.table.size() || ++steps > archive.table.size())
            return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, __func__);
        last = c;
        block.number = c;
        if (int rc = readArchiveCluster(block, tvaCacheDirectory))
            return engine_print_error(rc, __FILE__, __LINE__, __func__);
        // replaceUnit passes the block that still holds the old record. It is left out of both
        // tests, or the old record would be taken for a clash of names.
        if (c != skipCluster) {
            if (block.findUnit(name)) {
                block.release();
                return TVA_EXISTS;
            }
            // The first block with room wins, and an exact fit counts: a record of 100 bytes goes
            // into a block of 524188 but not into one of 524189.
            if (chosen == COTEntry::kLast && needed + block.length() <= kChangeCluster) chosen = c;
        }
        block.release();
        uint32_t next = getNextCluster(c);
        // Cluster 0 starts the root directory and so cannot follow another cluster; a link to it
        // ends the chain like kLast.
        if (next == COTEntry::kLast || next == 0) break;
        c = next;
    }
    if (chosen != COTEntry::kLast) {
        block.number = chosen;
        if (int rc = readArchiveCluster(block, tvaCacheDirectory))
            return engine_print_error(rc, __FILE__, __LINE__, __func__);
        return TVA_OK;
    }
    uint32_t fresh = allocateCluster(COTEntry::kLast);
    if (fresh == COTEntry::kLast) return engine_print_error(TVA_NO_FREE_CLUSTER, __FILE__, __LINE__, __func__);
    // The directory grows by linking the new cluster behind the last one visited.
    archive.table[last].next = fresh;
    block.number = fresh;
    return TVA_OK;
}

// Without a source, a file starts with no body, while a directory gets its first cluster at once.
int cTVArchiveStorage::createEmptyUnit(const std::u16string& path, bool asFile, bool force) {
    std::u16string parent, name;
    splitUnitPath(path, parent, name);
    uint32_t directory = 0;
    if (int rc = getDirectoryCluster(parent, &directory)) return engine_print_error(rc, __FILE__, __LINE__, __func__);
    return createNewUnitAndFill(directory, name, nullptr, asFile, force);
}

int cTVArchiveStorage::createNewUnitAndFill(uint32_t directory, const std::u16string& name, cFile* source, bool asFile,
                                            bool force) {
    if (archive.readOnly) return ENGINE_ERROR(TVA_READ_ONLY);
    if (name.empty()) return ENGINE_ERROR(TVA_INVALID_NAME);
    cSecureBytes unit;
    if (int rc = CreateUnit(name, source, unit, asFile)) return engine_print_error(rc, __FILE__, __LINE__, __func__);
    cDirectoryBlock block;
    if (int rc = globalFindDirectoryBlockForUnit(directory, block, unit.data(), nullptr)) {
        if (rc != TVA_EXISTS) engine_print_error(rc, __FILE__, __LINE__, __func__);
        return rc;
    }
    // placed points into the block, so the body number, times and embedded bytes set below go
    // straight into the record that is stored at the end.
    uint8_t* placed = nullptr;
    if (int rc = block.addUnit(unit.data(), &placed, nullptr))
        return engine_print_error(rc, __FILE__, __LINE__, __func__);
    // The record is stored once, after its body: a failure leaves the
    // directory as it was.
    int rc = TVA_OK;
    if (!asFile) {
        uint32_t chain = allocateCluster(COTEntry::kLast);
        if (chain == COTEntry::kLast) return engine_print_error(TVA_NO_FREE_CLUSTER, __FILE__, __LINE__, __func__);
        setUnitBody(placed, chain);
    } else if (source) {
        uint32_t attributes = 0;
        uint64_t creation = 0, access = 0, write = 0;
        source->getInfo(&attributes, &creation, &access, &write, nullptr, nullptr);
        setUnitAttributes(placed, attributes);
        setUnitCreationTime(placed, creation);
        setUnitLastAccessTime(placed, access);
        setUnitLastWriteTime(placed, write);
        // An embedded body is read into the record itself and reaches the archive with the
        // directory block; a larger one is written to its own clusters first.
        rc = unitType(placed) == kEmbedded ? writeEmbeddedFileBody(placed, source)
                                           : writeFileBody(placed, source, force);
        if (rc) return engine_print_error(rc, __FILE__, __LINE__, __func__);
    } else {
        setUnitBody(placed, kNoBody);
    }
    if (!asFile) {
        uint32_t chain = unitBody(placed);
        if ((rc = writeClusterBlock(block, tvaCacheDirectory, force))) {
            // No stored record names the chain after a failed store, so it is freed here or its
            // clusters would stay in use without an owner.
            freeClusterChain(chain);
            return rc;
        }
    } else if ((rc = writeClusterBlock(block, tvaCacheDirectory, force))) {
        if (unitType(placed) != kEmbedded) freeClusterChain(unitBody(placed));
        return rc;
    }
    updateDataEnd();
    return TVA_OK;
}

int cTVArchiveStorage::writeEmbeddedFileBody(uint8_t* unit, cFile* source) {
    if (!source) return engine_print_error(TVA_INCONSISTENT, __FILE__, __LINE__, __func__);
    // For an embedded unit the body field is an offset within the record, not a cluster. A record
    // of 300 bytes with its body at 100 takes 200 bytes from the source, and fewer count as a read
    // error.
    uint64_t wanted = unitLength(unit) - unitBody(unit), got = 0;
    if (!source->read(unit + unitBody(unit), wanted, &got) || got != wanted)
        return engine_print_error(TVA_READ, __FILE__, __LINE__, __func__);
    return TVA_OK;
}

// Writes the body piece by piece into a new chain. A size of 1200000 gives two pieces of 524288
// bytes and one of 151424. If any step fails or the user stops, the whole chain is freed and the
// record's body field is set to 0.
int cTVArchiveStorage::writeFileBody(uint8_t* unit, cFile* source, bool force) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    uint64_t size = (uint64_t{unitSizeHigh(unit)} << 32) | unitSizeLow(unit);
    if (size == 0) {
        setUnitBody(unit, 0);
        return TVA_OK;
    }
    uint32_t first = allocateCluster(COTEntry::kLast);
    if (first == COTEntry::kLast) {
        setUnitBody(unit, kNoBody);
        return engine_print_error(TVA_NO_FREE_CLUSTER, __FILE__, __LINE__, __func__);
    }
    setUnitBody(unit, first);
    uint64_t written = 0;
    int rc = TVA_OK;
    cClusterBlock block;
    for (uint32_t c = first;;) {
        if (archive.userQuery && archive.userQuery->askStopProcess("Write file")) {
            rc = TVA_STOPPED;
            break;
        }
        uint64_t n = std::min<uint64_t>(size - written, kChangeCluster), got = 0;
        if (!block.data.allocate(static_cast<int32_t>(n))) {
            rc = TVA_NO_MEMORY;
            break;
        }
        if (!source->read(block.data.data(), n, &got) || got != n) {
            rc = TVA_READ;
            break;
        }
        written += n;
        uint32_t next = COTEntry::kLast;
        // The next cluster is taken before the current one is stored, so the link is already in
        // the table at that time. When none is free, the current piece ends the chain and the loop
        // stops after storing it.
        if (written < size) {
            next = allocateCluster(c);
            if (next == COTEntry::kLast) rc = TVA_NO_FREE_CLUSTER;
        }
        archive.table[c].next = next;
        block.number = c;
        if (int w = writeClusterBlock(block, tvaCacheFileData, force)) rc = w;
        if (rc) break;
        // Size is not 0 here because of the early return. After the first piece of 1200000 bytes
        // this reports 43.
        if (archive.userQuery) archive.userQuery->reportPercent(static_cast<uint32_t>(written * 100 / size));
        if (written == size) return TVA_OK;
        c = next;
    }
    freeClusterChain(first);
    setUnitBody(unit, 0);
    return engine_print_error(rc, __FILE__, __LINE__, __func__);
}

// Moves or renames an item by placing a copy of its record and dropping the old one; the clusters
// of its body stay where they are. With both in one directory a new name is required, and a name
// already in use there gives TVA_EXISTS.
int cTVArchiveStorage::moveItem(const std::u16string& destination, const std::u16string& source,
                                const std::u16string& name, const std::u16string* newName, bool force) {
    if (archive.readOnly) return ENGINE_ERROR(TVA_READ_ONLY);
    std::vector<std::u16string> to = unitPathComponents(destination), from = unitPathComponents(source);
    if (to == from && !newName) return TVA_EXISTS;
    if (name.empty() || (newName && (newName->empty() || !validUnitName(*newName))))
        return engine_print_error(TVA_INVALID_NAME, __FILE__, __LINE__, __func__);
    // The moved item's own path, compared component by component.
    from.push_back(name);
    // An item cannot go into itself or below itself, as its chain would be cut off from the root.
    // Moving a\b to a\b\c is refused, while a\bc is a different component and passes.
    if (to.size() >= from.size() && std::equal(from.begin(), from.end(), to.begin()))
        return engine_print_error(TVA_INVALID_NAME, __FILE__, __LINE__, __func__);
    uint32_t sourceCluster = 0;
    if (int rc = getDirectoryCluster(source, &sourceCluster))
        return engine_print_error(rc, __FILE__, __LINE__, __func__);
    cSecureBytes unit;
    // Afterwards sourceCluster is the block that holds the record, which need not be the first of
    // the directory; the comparison with the target block relies on this.
    int rc = globalFindUnit(name, &sourceCluster, &unit);
    if (rc == TVA_NOT_FOUND) return rc;
    if (rc) return engine_print_error(rc, __FILE__, __LINE__, __func__);
    uint32_t destinationCluster = 0;
    if ((rc = getDirectoryCluster(destination, &destinationCluster)))
        return engine_print_error(rc, __FILE__, __LINE__, __func__);
    cDirectoryBlock target;
    if ((rc = globalFindDirectoryBlockForUnit(destinationCluster, target, unit.data(), newName)))
        return rc == TVA_EXISTS ? rc : engine_print_error(rc, __FILE__, __LINE__, __func__);
    if ((rc = target.addUnit(unit.data(), nullptr, newName)))
        return engine_print_error(rc, __FILE__, __LINE__, __func__);
    // With both records in one block a single store makes the change. A second copy of that block
    // would not have the new entry and could overwrite it.
    if (target.number == sourceCluster) {
        uint8_t* old = target.findUnit(name);
        if (!old) return engine_print_error(TVA_NOT_FOUND, __FILE__, __LINE__, __func__);
        // The old record is only marked and its content not freed, because the new record now
        // points to the same chain.
        markUnitDeleted(old);
        target.purgeDeleted();
        return writeClusterBlock(target, tvaCacheDirectory, force);
    }
    // The new entry waits in the cache for the store of the old one's
    // removal, so that both directories change in one update.
    if ((rc = writeClusterBlock(target, tvaCacheDirectory, false))) return rc;
    cDirectoryBlock origin;
    origin.number = sourceCluster;
    uint8_t* old = nullptr;
    if (!(rc = readArchiveCluster(origin, tvaCacheDirectory)) && !(old = origin.findUnit(name))) rc = TVA_NOT_FOUND;
    if (!rc) {
        markUnitDeleted(old);
        origin.purgeDeleted();
        rc = writeClusterBlock(origin, tvaCacheDirectory, force);
    }
    if (rc) {
        // Take the new entry back so that no two records share one body.
        cDirectoryBlock undo;
        undo.number = target.number;
        // The undo reads the target again and looks for the name the entry was stored under. The
        // error returned is the one that made the move fail, not one from the undo.
        if (!readArchiveCluster(undo, tvaCacheDirectory))
            if (uint8_t* added = undo.findUnit(newName ? *newName : name)) {
                markUnitDeleted(added);
                undo.purgeDeleted();
                writeClusterBlock(undo, tvaCacheDirectory, force);
            }
        return engine_print_error(rc, __FILE__, __LINE__, __func__);
    }
    return TVA_OK;
}

// Swaps the record called name for newUnit, in the same block if it fits, else in another block of
// the directory. The clusters of the old record are not freed here, so a caller that gave the unit
// a new body still has to release the old one.
int cTVArchiveStorage::replaceUnit(uint32_t directory, const std::u16string& name, const uint8_t* newUnit) {
    uint32_t holder = directory;
    if (int rc = globalFindUnit(name, &holder, nullptr)) return rc;
    cDirectoryBlock block;
    block.number = holder;
    if (int rc = readArchiveCluster(block, tvaCacheDirectory)) return rc;
    uint8_t* old = block.findUnit(name);
    if (!old) return ENGINE_ERROR(TVA_NOT_FOUND);
    // The space of the old record counts as free. In a block of 524000 bytes with an old record of
    // 400, a new one of 600 gives 524200 and fits; one of 700 gives 524300 and does not.
    if (uint64_t{block.length()} - unitLength(old) + placedUnitLength(newUnit, nullptr) <= kChangeCluster) {
        // One store changes both: the block either has the old or the new form.
        markUnitDeleted(old);
        block.purgeDeleted();
        if (int rc = block.addUnit(newUnit, nullptr, nullptr)) return rc;
        return writeClusterBlock(block, tvaCacheDirectory, false);
    }
    cDirectoryBlock target;
    if (int rc = globalFindDirectoryBlockForUnit(directory, target, newUnit, nullptr, holder)) return rc;
    if (int rc = target.addUnit(newUnit, nullptr, nullptr)) return rc;
    // The new record is stored before the old one is removed, so a failure here does not leave the
    // directory without either.
    if (int rc = writeClusterBlock(target, tvaCacheDirectory, false)) return rc;
    block.release();
    block.number = holder;
    if (int rc = readArchiveCluster(block, tvaCacheDirectory)) return rc;
    // The earlier pointer led into the released block, so the old record is searched for again in
    // the block just read.
    if ((old = block.findUnit(name))) {
        markUnitDeleted(old);
        block.purgeDeleted();
    }
    return writeClusterBlock(block, tvaCacheDirectory, false);
}
