#include "engine/archive/compact.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

#include "engine/archive/archive_helpers.h"
#include "engine/archive/archive_query.h"
#include "engine/archive/archive_storage.h"
#include "engine/archive/check_lost_clusters.h"
#include "engine/archive/cot.h"
#include "engine/archive/tva_file_system.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/archive/unit_tree_walk.h"
#include "engine/crypto/base/engine_log.h"

namespace {

using Unit = cBusiedSpaceList::iterator;

// Moves planned across segments and not written yet. Every cluster moves at
// most once while segments are packed, and the targets of one segment only
// cover places of blocks moved there, so the moves of several segments make
// one batch: a table write then serves many segments.
struct cPendingMoves {
    std::vector<cClusterMove> moves;
    uint64_t bytes = 0;
};

int flushMoves(cTVArchiveStorage& store, cPendingMoves& pending) {
    if (pending.moves.empty()) return TVA_OK;
    if (int rc = moveClusters(store.archive, pending.moves, store.safeMove)) return rc;
    pending.moves.clear();
    pending.bytes = 0;
    return TVA_OK;
}

// Plans the moves of the clusters of the units after p that start before the
// segment end, first one first, behind p; the moves join the pending batch,
// which is written whenever it is full.
int moveUnitClustersToPreviousUnit(cTVArchiveStorage& store, cBusiedSpaceList& list, Unit p, uint64_t segmentEnd,
                                   cPendingMoves& pending) {
    cTVArchive& archive = store.archive;
    const uint64_t limit = moveBatchBytes(archive.table);
    while (std::next(p) != list.end() && std::next(p)->start < segmentEnd) {
        if (archive_query::stopRequested(archive)) {
            engine_log_line('W', __FILE__, "moveUnitClustersToPreviousUnit", __LINE__, "Compactization is canceled!");
            return TVA_STOPPED;
        }
        if (pending.bytes >= limit)
            if (int rc = flushMoves(store, pending)) return rc;
        const size_t first = pending.moves.size();
        uint64_t t = p->end();
        Unit v = std::next(p);
        size_t index = 0;
        uint64_t at = v->start;
        while (v != list.end() && v->start < segmentEnd && pending.bytes < limit) {
            if (index == v->clusters.size()) {
                if (++v != list.end()) at = v->start;
                index = 0;
                continue;
            }
            uint32_t c = v->clusters[index];
            uint32_t n = archive.table[c].length;
            if (t + n > segmentEnd) break;
            if (archive.table[c].offset != at) return logged(TVA_BAD_STATE, "moveUnitClustersToPreviousUnit", __LINE__);
            pending.moves.push_back({c, t});
            t += n;
            at += n;
            pending.bytes += n;
            ++index;
        }
        const size_t planned = pending.moves.size() - first;
        if (planned == 0) return logged(TVA_UNIT_DOES_NOT_FIT, "moveUnitFirstClusterToLastUnitTail", __LINE__);
        if (p->end() == std::next(p)->start) return logged(TVA_BAD_STATE, "moveUnitClustersToPreviousUnit", __LINE__);
        for (size_t moved = 0; moved < planned;) {
            Unit u = std::next(p);
            uint32_t c = u->clusters.front();
            uint32_t n = archive.table[c].length;
            u->clusters.pop_front();
            u->start += n;
            u->size -= n;
            p->clusters.push_back(c);
            p->size += n;
            ++moved;
            if (u->clusters.empty()) list.erase(u);
        }
        archive_query::percent(archive, static_cast<uint32_t>(p->size % kCompactSegment * 100 / kCompactSegment));
    }
    return TVA_OK;
}

// Whether removing the owner of a crosslinked cluster was asked and done.
bool removeOwner(cTVArchiveStorage& store, const cClusterOwner& owner) {
    int rc = store.removeUnit(owner.directoryBlock, owner.name, false);
    if (rc) engine_print_error(rc, __FILE__, __LINE__, "removeUnits");
    return rc == TVA_OK;
}

// Two clusters claim the same bytes: the user picks the object that goes.
void settleCrosslink(cTVArchiveStorage& store, uint32_t crossed, uint32_t claimed) {
    cClusterOwner first, second;
    if (findDirecrotyUnitByCluster(store, crossed, &first) || findDirecrotyUnitByCluster(store, claimed, &second)) {
        logged(0, "Compact", __LINE__);
        return;
    }
    char message[1024];
    std::snprintf(message, sizeof message,
                  "Crosslinked objects detected.\nOne of them has to be deleted.\n\nPress Yes button to delete "
                  "object '%s'\nPress No  button to delete object '%s'",
                  first.path.c_str(), second.path.c_str());
    int answer = archive_query::ask(store.archive, message, "Compacting", archive_query::kYesNoCancelQuestion);
    if (answer == archive_query::kYes)
        removeOwner(store, first);
    else if (answer == archive_query::kNo)
        removeOwner(store, second);
    else
        logged(TVA_STOPPED, "Compact", __LINE__);
}

}  // namespace

uint64_t moveBatchBytes(const COTTable& table) {
    uint64_t share = static_cast<uint64_t>(table.size()) * COTEntry::kStoredSize * kMoveBatchTableShare;
    return std::clamp(share, kMoveBatchBytes, kMoveBatchMaxBytes);
}

int findDirecrotyUnitByCluster(cTVArchiveStorage& store, uint32_t cluster, cClusterOwner* owner) {
    const COTTable& table = store.archive.table;
    cUnitTreeWalk walk(store);
    while (walk.next()) {
        const uint8_t* unit = walk.unit();
        if (!unitHasChain(unit)) continue;
        uint64_t steps = 0;
        for (uint32_t c = unitBody(unit); c < table.size() && table[c].inUse() && ++steps <= table.size();
             c = table[c].next) {
            if (c != cluster) continue;
            owner->directoryBlock = walk.search().number;
            owner->name = unitName(unit);
            owner->path = walk.fullPath();
            return TVA_OK;
        }
    }
    return TVA_NOT_FOUND;
}

int CompactIntoSegments(cTVArchiveStorage& store, cBusiedSpaceList& list) {
    cTVArchive& archive = store.archive;
    archive_query::stepStart(archive, "Move clusters");
    uint64_t visits = 0;
    cPendingMoves pending;
    for (Unit u = list.begin(); u != list.end();) {
        char text[64];
        std::snprintf(text, sizeof text, "Compacting space unit %llu", static_cast<unsigned long long>(visits));
        archive_query::stepEnd(archive, text);
        if (++visits > archive.table.size()) return logged(TVA_TOO_MANY_VISITS, "CompactIntoSegments", __LINE__);
        // The unit that holds the segment's start, else an empty marker there;
        // the units behind it in its segment are packed behind it.
        Unit p = u;
        if (u->start % kCompactSegment != 0) {
            uint64_t segmentStart = u->start - u->start % kCompactSegment;
            p = u == list.begin() ? list.end() : std::prev(u);
            if (p == list.end() || p->start > segmentStart || p->end() < segmentStart)
                p = list.insert(u, cBusiedSpaceUnit{segmentStart, 0, {}});
        }
        if (int rc = moveUnitClustersToPreviousUnit(store, list, p, segmentLimit(p->end()), pending)) return rc;
        u = std::next(p);
    }
    return flushMoves(store, pending);
}

int compactLastSpaceUnits(cTVArchiveStorage& store, cBusiedSpaceList& list) {
    cTVArchive& archive = store.archive;
    // Every segment up to the last unit gets a unit at its start, so the hole
    // behind a unit always ends at a segment limit.
    if (list.empty()) return logged(TVA_BAD_STATE, "compactLastSpaceUnits", __LINE__);
    if (list.front().start != 0) list.push_front(cBusiedSpaceUnit{});
    for (Unit x = list.begin(); std::next(x) != list.end(); ++x) {
        Unit y = std::next(x);
        if (y->start % kCompactSegment != 0 || y->start < x->end())
            return logged(TVA_BAD_STATE, "compactLastSpaceUnits", __LINE__);
        uint64_t limit = segmentLimit(x->end());
        if (y->start != x->end() && y->start > limit) list.insert(y, cBusiedSpaceUnit{limit, 0, {}});
    }
    for (uint64_t m = 0;; ++m) {
        char text[64];
        std::snprintf(text, sizeof text, "Compacting last space unit %llu", static_cast<unsigned long long>(m));
        archive_query::stepEnd(archive, text);
        while (!list.empty() && list.back().clusters.empty()) list.pop_back();
        if (list.empty()) return logged(TVA_BAD_STATE, "compactLastSpaceUnits", __LINE__);
        Unit last = std::prev(list.end());
        while (!last->clusters.empty()) {
            if (last == list.begin()) return TVA_OK;
            if (archive_query::stopRequested(archive)) {
                engine_log_line('W', __FILE__, "compactLastSpaceUnits", __LINE__, "Compactization is canceled!");
                return TVA_STOPPED;
            }
            uint32_t n = archive.table[last->clusters.back()].length;
            Unit hole = list.end();
            for (Unit x = list.begin(); x != last && hole == list.end(); ++x) {
                Unit y = std::next(x);
                // A block never crosses a segment limit, even in a hole that
                // spans empty segments.
                if (x->end() != y->start && y->start >= x->end() + n && x->end() + n <= segmentLimit(x->end()))
                    hole = x;
            }
            if (hole == list.end()) return TVA_OK;
            // Blocks from the end of the archive, last first, while they fit
            // into the hole.
            const uint64_t holeEnd = std::next(hole)->start;
            std::vector<cClusterMove> batch;
            uint64_t t = hole->end(), bytes = 0;
            const uint64_t limit = moveBatchBytes(archive.table);
            while (batch.size() < last->clusters.size() && bytes < limit) {
                uint32_t c = last->clusters[last->clusters.size() - 1 - batch.size()];
                n = archive.table[c].length;
                if (t + n > holeEnd || t + n > segmentLimit(t)) break;
                if (archive.table[c].offset + n != last->end() - bytes)
                    return logged(TVA_BAD_STATE, "compactLastSpaceUnits", __LINE__);
                batch.push_back({c, t});
                t += n;
                bytes += n;
            }
            if (int rc = moveClusters(archive, batch, store.safeMove)) return rc;
            for (size_t i = 0; i < batch.size(); ++i) {
                hole->clusters.push_back(last->clusters.back());
                last->clusters.pop_back();
            }
            last->size -= bytes;
            hole->size += bytes;
            archive_query::percent(archive,
                                   static_cast<uint32_t>(last->size % kCompactSegment * 100 / kCompactSegment));
        }
    }
}

int Compact(cTVArchiveStorage& store) {
    cTVArchive& archive = store.archive;
    store.compacted = false;
    archive_query::stepStart(archive, "Compacting archive");
    archive_query::percent(archive, 0xFFFFFFFF);
    // Changed clusters waiting in the cache, and what the check changes in
    // directory blocks, reach the file before any block moves.
    if (store.cache)
        if (int rc = store.cache->flushAll(nullptr, 0)) return logged(rc, "Compact", __LINE__);
    if (int rc = checkLostClusters(store)) return logged(rc, "Compact", __LINE__);
    if (store.cache)
        if (int rc = store.cache->flushAll(nullptr, 0)) return logged(rc, "Compact", __LINE__);

    cBusiedSpaceList list;
    uint32_t crossed = 0xFFFFFFFF, claimed = 0xFFFFFFFF;
    int rc = createBusiedSpaceList(archive, list, &crossed, &claimed);
    if (rc == TVA_NO_MEMORY && crossed != 0xFFFFFFFF) settleCrosslink(store, crossed, claimed);
    if (rc) {
        logged(rc, "createBusiedSpaceList", __LINE__);
        return logged(rc, "Compact", __LINE__);
    }
    if ((rc = CompactIntoSegments(store, list))) return logged(rc, "Compact", __LINE__);
    uint64_t newDataSize = 0;
    if (!list.empty()) {
        if ((rc = compactLastSpaceUnits(store, list))) return logged(rc, "Compact", __LINE__);
        newDataSize = list.back().end();
    }
    list.clear();
    if ((rc = SaveCOT(archive, newDataSize))) return logged(rc, "Compact", __LINE__);
    store.compacted = true;
    store.setFlag(false);
    return TVA_OK;
}
