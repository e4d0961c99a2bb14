/*
 * Gives one stored file the behaviour of an open handle, working on its own copy of the unit
 * record and a single position shared by reads and writes. A body lies inside the record or in a
 * chain of clusters, and the record's type decides which path a read or write takes. An embedded
 * body is rebuilt whole for each write and may move into clusters, while a chain is changed in
 * place. Closing stores pending record changes and can move a short body back into the record.
 * Detached reads prepare one cluster outside the normal read and deliver it through the cache.
 */
#include "engine/archive/tva_file_object.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/archive/archive_storage.h"
#include "engine/archive/cluster_decode_work.h"
#include "engine/archive/cot.h"
#include "engine/archive/data_blocks.h"
#include "engine/archive/mem_file.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/contracts/user_query.h"
#include "engine/crypto/base/engine_log.h"

using namespace tva_unit;

namespace {
constexpr uint32_t kCluster = kTvaMaxClusterBytes;

// Both 0 and kNoBody mean that there is no first cluster to follow or free. In an embedded unit
// the same field is an offset into the record, so callers must rule that type out first.
bool hasChain(const uint8_t* u) { return unitBody(u) != 0 && unitBody(u) != kNoBody; }
}  // namespace

cTVAFileObject::cTVAFileObject(cTVArchiveStorage& store, const uint8_t* unit, std::u16string directory)
    : store_(store), directory_(std::move(directory)) {
    copyUnit(unit, unit_);
    attributes = unitAttributes(unit);
    creationTime = unitCreationTime(unit);
    lastAccessTime = unitLastAccessTime(unit);
    lastWriteTime = unitLastWriteTime(unit);
}

// Like the time setters below, this alters only the record held here and raises changed_; the
// archive sees it when close or a later write stores the record.
int32_t cTVAFileObject::setAttributes(uint32_t value) {
    setUnitAttributes(unit_.data(), value);
    changed_ = true;
    return 0;
}

int32_t cTVAFileObject::setCreationTime(uint64_t ticks) {
    setUnitCreationTime(unit_.data(), ticks);
    changed_ = true;
    return 0;
}

int32_t cTVAFileObject::setLastAccessTime(uint64_t ticks) {
    setUnitLastAccessTime(unit_.data(), ticks);
    changed_ = true;
    return 0;
}

int32_t cTVAFileObject::setLastWriteTime(uint64_t ticks) {
    setUnitLastWriteTime(unit_.data(), ticks);
    changed_ = true;
    return 0;
}

void cTVAFileObject::touchAccessTime() { setUnitLastAccessTime(unit_.data(), unitTimeNow()); }

uint64_t cTVAFileObject::bodySize() const { return unitBodySize(unit_.data()); }

// The result is kept between 0 and the body size, so a seek cannot open a gap before a later
// write. With a size of 100, kSeekEnd with -30 gives 70, with -150 gives 0 and with 20 gives 100.
int64_t cTVAFileObject::seek(int64_t offset, int32_t mode) {
    uint64_t size = bodySize();
    uint64_t target = position_;
    auto moved = [](uint64_t base, int64_t by) -> uint64_t {
        if (by >= 0) return base + static_cast<uint64_t>(by);
        uint64_t back = static_cast<uint64_t>(-(by + 1)) + 1;  // no overflow at the most negative value
        return back > base ? 0 : base - back;
    };
    if (mode == kSeekSet)
        target = offset < 0 ? 0 : static_cast<uint64_t>(offset);
    else if (mode == kSeekCurrent)
        target = moved(position_, offset);
    else if (mode == kSeekEnd)
        target = moved(size, offset);
    position_ = std::min(target, size);
    return static_cast<int64_t>(position_);
}

// bytesRead is filled in on failure too. The position has moved by the same count, so a caller can
// go on from there.
int32_t cTVAFileObject::read(void* buffer, uint32_t length, int32_t* bytesRead) {
    uint32_t count = 0;
    int rc = readFromClusters(static_cast<uint8_t*>(buffer), length, &count);
    if (bytesRead) *bytesRead = static_cast<int32_t>(count);
    return rc;
}

int cTVAFileObject::readFromClusters(uint8_t* buffer, uint32_t length, uint32_t* count) {
    const uint8_t* u = unit_.data();
    *count = 0;
    if (isDirectoryUnit(u)) return engine_print_error(TVA_READ, __FILE__, __LINE__, "readUnit");
    uint64_t size = bodySize();
    if (unitType(u) == kEmbedded) {
        // At its end an embedded body gives TVA_READ, whereas a sound chain read at its end gives
        // TVA_OK with a count of 0.
        if (position_ >= size || !embeddedBodyIsSound(u))
            return engine_print_error(TVA_READ, __FILE__, __LINE__, "readEmbedded");
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size - position_, length));
        std::memcpy(buffer, u + unitBody(u) + position_, n);
        *count = n;
        position_ += n;
        return TVA_OK;
    }
    if (!hasChain(u)) return TVA_OK;
    return readFromChain(buffer, length, count);
}

// Follows one link for each full cluster before the position. A chain that ends early yields kLast
// and true; false means more links than the table has entries, so the chain loops.
bool cTVAFileObject::clusterAt(uint64_t position, uint32_t* cluster) const {
    uint32_t c = unitBody(unit_.data());
    uint64_t steps = 0;
    for (uint64_t i = position / kCluster; i > 0 && c != COTEntry::kLast; --i) {
        if (++steps > store_.archive.table.size()) return false;
        c = store_.getNextCluster(c);
    }
    *cluster = c;
    return true;
}

std::unique_ptr<iDetachedReadWork> cTVAFileObject::detachReadWork(uint32_t length) {
    // A cluster of fewer plain bytes decodes in less time than the caller's
    // locks take to be let go and taken again.
    constexpr uint64_t kDetachedBytes = 64 * 1024;
    if (length == 0 || position_ >= bodySize()) return nullptr;
    const uint64_t clusterStart = position_ / kCluster * kCluster;
    if (std::min<uint64_t>(kCluster, bodySize() - clusterStart) < kDetachedBytes) return nullptr;
    return uncachedClusterWork();
}

std::unique_ptr<iDetachedReadWork> cTVAFileObject::detachRead(uint32_t length) {
    // The caller's turn is let go anyway: a cluster of any size is worth it.
    const uint64_t end = position_ + length;
    // A work decodes a single cluster, so the request must not cross into the next. Testing end -
    // 1 allows an exact fit: from kCluster - 10, 10 bytes stay in the first cluster and 11 do not.
    if (length == 0 || end > bodySize() || (end - 1) / kCluster != position_ / kCluster) return nullptr;
    return uncachedClusterWork();
}

// Null is no error; it means that the ordinary read does the job. The archive must be read-only,
// which keeps this object's writes from changing the cluster while the work is pending, and a
// cache is needed because adoptReadWork delivers the result through it.
std::unique_ptr<cClusterDecodeWork> cTVAFileObject::uncachedClusterWork() {
    cTVArchive& archive = store_.archive;
    const uint8_t* u = unit_.data();
    // Only plain or word-swapped CBC deciphers without changing the cipher's state.
    if (!archive.readOnly || !store_.cache || !archive.sessionCipher || !archive.sessionCipher->decryptsCbc() ||
        isDirectoryUnit(u) || unitType(u) == kEmbedded || !hasChain(u) || position_ >= bodySize())
        return nullptr;
    uint32_t c = 0;
    if (!clusterAt(position_, &c) || c >= archive.table.size() || !archive.table[c].inUse() ||
        store_.cache->findCachedCluster(c))
        return nullptr;
    // A stored block that cannot be read is the read's to report.
    const uint32_t stored = archive.table[c].length;
    const auto offset = static_cast<uint32_t>(position_ % kCluster);
    // With parallel reads the work gets the channel and the block's place. Otherwise the encrypted
    // bytes are read before this call returns, and the work gets those.
    if (archive.channel->readsAtInParallel()) {
        uint64_t position = 0;
        if (!storedBlockPlace(archive, c, &position)) return nullptr;
        return std::make_unique<cClusterDecodeWork>(archive, c, offset, *archive.channel, position, stored);
    }
    uint8_t* raw = nullptr;
    if (readEncryptedClusterFromArchive(archive, c, &raw) != TVA_OK) return nullptr;
    return std::make_unique<cClusterDecodeWork>(archive, c, offset, raw, stored);
}

// Cluster numbers mean something only within their own archive, so a work from another one is
// dropped. The cache is asked again because another read may have stored the cluster since the
// work was made.
void cTVAFileObject::adoptReadWork(std::unique_ptr<iDetachedReadWork> work) {
    auto* decode = dynamic_cast<cClusterDecodeWork*>(work.get());
    if (!decode || &decode->archive() != &store_.archive || !store_.cache) return;
    cClusterBlock* block = decode->decoded();
    if (block && block->data.length() > 0 && !store_.cache->findCachedCluster(block->number))
        store_.cache->writeToCache(*block, tvaCacheFileData);
}

// Copies cluster by cluster, moving the count and position_ together after each piece. A chain
// that ends before the recorded size gives TVA_OK with a short count, so callers must check the
// count as well as the code.
int cTVAFileObject::readFromChain(uint8_t* buffer, uint32_t length, uint32_t* count) {
    const uint64_t size = bodySize();
    uint32_t c = 0;
    if (!clusterAt(position_, &c)) return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, "getArchiveCluster");
    uint64_t wanted = length;
    uint64_t steps = 0;
    while (wanted > 0 && c != COTEntry::kLast) {
        iUserQuery* query = store_.archive.userQuery;
        if (query && query->askStopProcess("Read file"))
            return engine_print_error(TVA_STOPPED, __FILE__, __LINE__, "readFromClusters");
        if (position_ >= size) break;
        // A request past the end is logged and cut, but is no failure: with size 100, position 80
        // and length 50, wanted becomes 20.
        if (position_ + wanted > size) {
            engine_log_line('E', __FILE__, "readFromClusters", __LINE__,
                            "File size is more then size of buffer! pos = %u, btr = %u, *br %u fileSize %u",
                            static_cast<uint32_t>(position_), length, *count, static_cast<uint32_t>(size));
            wanted = size - position_;
        }
        if (c >= store_.archive.table.size() || ++steps > store_.archive.table.size())
            return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, "getArchiveCluster");
        cClusterBlock scratch;
        const cSecureBytes* image = nullptr;
        if (int rc = store_.viewFileDataCluster(c, scratch, &image))
            return engine_print_error(rc, __FILE__, __LINE__, "readFromClusters");
        uint32_t offset = static_cast<uint32_t>(position_ % kCluster);
        if (offset > static_cast<uint32_t>(image->length()))
            return engine_print_error(TVA_READ, __FILE__, __LINE__, "readFromClusters");
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(image->length() - offset, wanted));
        // The cluster holds fewer bytes than the recorded size calls for. Going on with n = 0
        // would repeat the loop without progress.
        if (n == 0) return engine_print_error(TVA_READ, __FILE__, __LINE__, "readFromClusters");
        std::memcpy(buffer + *count, image->data() + offset, n);
        *count += n;
        position_ += n;
        wanted -= n;
        if (wanted > 0) c = store_.getNextCluster(c);
    }
    return TVA_OK;
}

int32_t cTVAFileObject::write(const void* buffer, uint32_t length, int32_t* bytesWritten) {
    uint32_t count = 0;
    int rc = length == 0 ? TVA_OK : writeEmbeddedUnit(static_cast<const uint8_t*>(buffer), length, &count, false);
    if (bytesWritten) *bytesWritten = static_cast<int32_t>(count);
    return rc;
}

int32_t cTVAFileObject::setEndOfFile() {
    uint32_t count = 0;
    return writeEmbeddedUnit(nullptr, 0, &count, true);
}

int cTVAFileObject::refresh(uint32_t directory) {
    std::u16string name = unitName(unit_.data());
    return store_.globalFindUnit(name, &directory, &unit_);
}

// Stores a whole new body in a fixed order: write the body, replace the record, free the old
// chain, reload unit_. The record made by CreateUnit settles anew whether the body is embedded, so
// it can move either way between record and clusters. Until refresh runs, u still describes the
// old body, which is how the old chain is found.
int cTVAFileObject::replaceBody(uint32_t directory, uint8_t* body, uint64_t size) {
    const uint8_t* u = unit_.data();
    std::u16string name = unitName(u);
    cMemFile source(body, size);
    source.setInfo(unitAttributes(u), unitCreationTime(u), unitLastAccessTime(u), unitLastWriteTime(u), size);
    cSecureBytes record;
    if (int rc = CreateUnit(name, &source, record, true)) return rc;
    int rc = unitType(record.data()) == kEmbedded ? store_.writeEmbeddedFileBody(record.data(), &source)
                                                  : store_.writeFileBody(record.data(), &source, false);
    if (rc) return rc;
    if (unitType(record.data()) != kEmbedded && unitBody(record.data()) == 0) setUnitBody(record.data(), kNoBody);
    if ((rc = store_.replaceUnit(directory, name, record.data()))) {
        // The record was not replaced, so the old chain stays in use and the new one is given
        // back.
        if (unitType(record.data()) != kEmbedded) store_.freeClusterChain(unitBody(record.data()));
        return rc;
    }
    if (unitType(u) != kEmbedded && hasChain(u)) {
        // The old chain is freed only once the record that replaces it is
        // stored: a table naming the chain free must never reach the file
        // while the stored record still points at it.
        if (store_.cache) {
            // close reads this flag to decide whether a record needs storing, so its value is kept
            // across the flush.
            const bool modified = store_.archive.modified;
            if ((rc = store_.cache->flushAll(nullptr, 0))) return rc;
            store_.archive.modified = modified;
        }
        store_.freeClusterChain(unitBody(u));
    }
    return refresh(directory);
}

// Serves write and setEndOfFile for both kinds of body and hands units that are not embedded to
// writeIntoClusters. For an embedded body, position_ and the count move only after replaceBody has
// succeeded.
int cTVAFileObject::writeEmbeddedUnit(const uint8_t* data, uint32_t length, uint32_t* count, bool truncate) {
    if (store_.archive.readOnly) return ENGINE_ERROR(TVA_READ_ONLY);
    uint32_t directory = 0;
    if (int rc = store_.getDirectoryCluster(directory_, &directory)) return rc;
    setUnitLastWriteTime(unit_.data(), unitTimeNow());
    if (unitType(unit_.data()) != kEmbedded) return writeIntoClusters(data, length, count, truncate);
    const uint8_t* u = unit_.data();
    if (unitSizeHigh(u) != 0 || !embeddedBodyIsSound(u))
        return engine_print_error(TVA_INCONSISTENT, __FILE__, __LINE__, "writeEmbeddedUnit");
    uint64_t size = bodySize();
    uint64_t end = position_ + length;
    if (end > 0xFFFFFFFF) return engine_print_error(TVA_INCONSISTENT, __FILE__, __LINE__, "writeEmbeddedUnit");
    // With size 100, position 90 and length 20 a write gives 110. A truncation at position 40 with
    // no data gives 40.
    uint64_t newSize = truncate ? end : std::max(size, end);
    cSecureBytes buffer;
    if (newSize > 0 && !buffer.allocate(static_cast<int32_t>(newSize)))
        return engine_print_error(TVA_NO_MEMORY, __FILE__, __LINE__, "writeEmbeddedUnit");
    if (newSize > 0) std::memcpy(buffer.data(), u + unitBody(u), std::min(size, newSize));
    if (length) std::memcpy(buffer.data() + position_, data, length);
    if (int rc = replaceBody(directory, buffer.data(), newSize))
        return engine_print_error(rc, __FILE__, __LINE__, "writeEmbeddedUnit");
    *count = length;
    position_ += length;
    return TVA_OK;
}

int cTVAFileObject::writeIntoClusters(const uint8_t* data, uint32_t length, uint32_t* count, bool truncate) {
    uint32_t holder = 0;
    if (int rc = store_.getDirectoryCluster(directory_, &holder)) return rc;
    std::u16string name = unitName(unit_.data());
    // holder goes in as the directory's cluster and may come back changed; updateUnit gets the
    // value after the look-up. The null argument keeps the stored record from being loaded over
    // the pending changes in unit_.
    if (int rc = store_.globalFindUnit(name, &holder, nullptr)) return rc;
    uint8_t* u = unit_.data();
    uint32_t c;
    uint64_t steps = 0;
    if (!hasChain(u)) {
        if (length == 0 && !truncate) return TVA_OK;
        if (length == 0) {
            setUnitSize(u, 0);
            return store_.updateUnit(holder, unit_);
        }
        c = store_.allocateCluster(COTEntry::kLast);
        if (c == COTEntry::kLast)
            return engine_print_error(TVA_NO_FREE_CLUSTER, __FILE__, __LINE__, "getArchiveCluster");
        setUnitBody(u, c);
        setUnitType(u, kPlain);
    } else if (truncate && length == 0 && position_ > 0 && position_ % kCluster == 0) {
        // The body ends on a cluster boundary: the chain ends with the cluster
        // before it.
        c = unitBody(u);
        // Follows one link fewer than position_ / kCluster, to stop at the last cluster kept: a
        // cut at 2 * kCluster follows one link and keeps two clusters. The general path would go
        // one further and leave an empty cluster at the end.
        for (uint64_t i = position_ / kCluster - 1; i > 0 && c != COTEntry::kLast; --i) {
            if (c >= store_.archive.table.size() || ++steps > store_.archive.table.size())
                return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, "getArchiveCluster");
            c = store_.getNextCluster(c);
        }
        if (c >= store_.archive.table.size()) return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, __func__);
        // rest is read before the link is overwritten; afterwards the clusters behind the cut
        // could not be reached to free them.
        uint32_t rest = store_.getNextCluster(c);
        store_.archive.table[c].next = COTEntry::kLast;
        store_.freeClusterChain(rest);
        setUnitSize(u, position_);
        return store_.updateUnit(holder, unit_);
    } else {
        c = unitBody(u);
        // Walks to the cluster that holds the position. When the body fills its clusters exactly,
        // that cluster does not exist yet: with size and position both at kCluster, the first link
        // is missing and a cluster is appended.
        for (uint64_t i = position_ / kCluster; i > 0; --i) {
            if (c >= store_.archive.table.size() || ++steps > store_.archive.table.size())
                return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, "getArchiveCluster");
            uint32_t next = store_.getNextCluster(c);
            if (next == COTEntry::kLast) next = store_.appendCluster(c);
            if (next == COTEntry::kLast) return engine_print_error(TVA_NO_FREE_CLUSTER, __FILE__, __LINE__, __func__);
            c = next;
        }
    }
    // The loop runs at least once, even with a length of 0, because a truncation still has to
    // shorten the cluster at the position.
    uint64_t left = length;
    while (true) {
        if (c >= store_.archive.table.size())
            return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, "getArchiveCluster");
        cClusterBlock block;
        block.number = c;
        if (int rc = store_.readArchiveCluster(block, tvaCacheFileData)) return rc;
        uint32_t offset = static_cast<uint32_t>(position_ % kCluster);
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, kCluster - offset));
        uint32_t imageLength = static_cast<uint32_t>(block.data.length());
        // Image length after this piece; left == n marks the last piece. For an image of 1000
        // bytes, offset 200 and n = 50, a plain write keeps 1000, while a truncation leaves 250.
        uint32_t wanted = truncate && left == n ? offset + n : std::max(imageLength, offset + n);
        if (wanted > imageLength) {
            if (!block.data.appendSpace(nullptr, static_cast<int32_t>(wanted - imageLength)))
                return engine_print_error(TVA_NO_MEMORY, __FILE__, __LINE__, __func__);
        } else if (wanted < imageLength) {
            block.data.resize(static_cast<int32_t>(wanted));
        }
        if (n) std::memcpy(block.data.data() + offset, data + (length - left), n);
        *count += n;
        position_ += n;
        left -= n;
        if (int rc = store_.writeClusterBlock(block, tvaCacheFileData, false)) return rc;
        // A truncation sets the size even when that lowers it, while the check for a plain write
        // further down can only raise it.
        if (truncate && left == 0) {
            setUnitSize(u, position_);
            uint32_t rest = store_.getNextCluster(c);
            if (rest != COTEntry::kLast) {
                store_.archive.table[c].next = COTEntry::kLast;
                store_.freeClusterChain(rest);
            }
        }
        iUserQuery* query = store_.archive.userQuery;
        if (query && query->askStopProcess("Write file")) return TVA_STOPPED;
        if (left == 0) {
            if (unitBodySize(u) < position_) setUnitSize(u, position_);
            return store_.updateUnit(holder, unit_);
        }
        uint32_t next = store_.getNextCluster(c);
        if (next == COTEntry::kLast) next = store_.appendCluster(c);
        if (next == COTEntry::kLast) return engine_print_error(TVA_NO_FREE_CLUSTER, __FILE__, __LINE__, __func__);
        if (++steps > store_.archive.table.size())
            return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, __func__);
        c = next;
    }
}

int cTVAFileObject::syncUnitClusters() {
    if (store_.archive.readOnly) return TVA_OK;
    if (!store_.deferredWrites) return store_.archive.channel->sync() == 0 ? TVA_OK : TVA_WRITE;
    uint32_t holder = 0;
    if (int rc = store_.getDirectoryCluster(directory_, &holder)) return rc;
    std::u16string name = unitName(unit_.data());
    if (int rc = store_.globalFindUnit(name, &holder, nullptr)) return rc;
    if (!store_.cache) return TVA_OK;
    // Everything waiting in the cache is stored, not only this file's blocks:
    // the table stored with them also holds the other changes made so far,
    // whose records must reach the file with it.
    const bool modified = store_.archive.modified;
    if (int rc = store_.cache->flushAll(nullptr, 0))
        return engine_print_error(rc, __FILE__, __LINE__, "syncUnitClusters");
    // A flush while the file is open must not make close think there is nothing left to store.
    store_.archive.modified = modified;
    return TVA_OK;
}

int32_t cTVAFileObject::flush() { return syncUnitClusters(); }

// Moves a short body from its cluster back into the record, or else stores the record if something
// changed. A failed move does not prevent that store, and its code is returned once the store has
// succeeded.
int32_t cTVAFileObject::close() {
    if (store_.archive.readOnly) return TVA_OK;
    uint32_t directory = 0;
    if (int rc = store_.getDirectoryCluster(directory_, &directory))
        return engine_print_error(rc, __FILE__, __LINE__, "close");
    if (unit_.length() == 0) return engine_print_error(TVA_BAD_STATE, __FILE__, __LINE__, "close");
    const uint8_t* u = unit_.data();
    uint64_t size = bodySize();
    int conversion = TVA_OK;
    if (unitType(u) != kEmbedded && hasChain(u) && size > 0 && size <= kMaxEmbeddedBody) {
        cClusterBlock first;
        first.number = unitBody(u);
        int rc = store_.readArchiveCluster(first, tvaCacheFileData);
        // Only the first cluster is read, so it must hold the whole body; fewer bytes count as
        // TVA_READ, not as a shorter file. A successful replaceBody has already stored the record,
        // so close can return.
        if (rc == TVA_OK && static_cast<uint64_t>(first.data.length()) >= size)
            rc = replaceBody(directory, first.data.data(), size);
        else if (rc == TVA_OK)
            rc = TVA_READ;
        if (rc == TVA_OK) return TVA_OK;
        // The body stays in its clusters; the record is still brought up to
        // date, and the failure is reported.
        conversion = engine_print_error(rc, __FILE__, __LINE__, "convertToEmbeded");
    }
    // modified belongs to the whole archive, so a change made elsewhere can also cause this record
    // to be stored; changed_ covers the setters of this object.
    if (!store_.archive.modified && !changed_) return conversion;
    setUnitLastAccessTime(unit_.data(), unitTimeNow());
    if (int rc = store_.updateUnit(directory, unit_)) return engine_print_error(rc, __FILE__, __LINE__, "close");
    return conversion;
}
