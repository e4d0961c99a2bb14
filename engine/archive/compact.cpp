/*
 * Packs the used blocks towards the start of the data area and saves the table with the new data
 * end. Compact flushes the cache and has the clusters checked, then builds a list of used space,
 * turns it into a plan of moves and carries that out in batches. planCompaction works on the table
 * alone and changes nothing in the archive; the file is first rearranged by movePlannedClusters.
 * If two clusters claim the same bytes, the user may remove one of the owners, but that run still
 * ends with the error.
 */
#include "engine/archive/compact.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>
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

// A segment of the data area and the clusters laid out from its start, in
// this order.
struct cPlannedSegment {
    // The sum of the lengths of the clusters listed below; the planner keeps it within
    // kCompactSegment.
    uint64_t size = 0;
    std::vector<uint32_t> clusters;
};

// Whether removing the owner of a crosslinked cluster was asked and done.
bool removeOwner(cTVArchiveStorage& store, const cClusterOwner& owner) {
    int rc = store.removeUnit(owner.directoryBlock, owner.name, false);
    if (rc) engine_print_error(rc, __FILE__, __LINE__, "removeUnits");
    return rc == TVA_OK;
}

// Two clusters claim the same bytes: the user picks the object that goes.
void settleCrosslink(cTVArchiveStorage& store, uint32_t crossed, uint32_t claimed) {
    cClusterOwner first, second;
    // Both owners must be known before the question is asked, as the message names the two paths
    // to choose from.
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

// The batch grows with the stored size of the table, held between the two fixed limits.
uint64_t moveBatchBytes(const COTTable& table) {
    uint64_t share = static_cast<uint64_t>(table.size()) * COTEntry::kStoredSize * kMoveBatchTableShare;
    return std::clamp(share, kMoveBatchBytes, kMoveBatchMaxBytes);
}

// Walks the units and follows each chain until the cluster turns up. The first unit found is
// reported, even if other chains run through the same cluster, and owner is left untouched when
// none does.
int findDirecrotyUnitByCluster(cTVArchiveStorage& store, uint32_t cluster, cClusterOwner* owner) {
    const COTTable& table = store.archive.table;
    cUnitTreeWalk walk(store);
    while (walk.next()) {
        const uint8_t* unit = walk.unit();
        if (!unitHasChain(unit)) continue;
        uint64_t steps = 0;
        // A chain ends at a number outside the table or at an unused entry; the step count stops
        // one that loops back on itself.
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

// Lays the blocks out segment by segment, fills holes from the archive's end, then lists the
// blocks whose offset changes. The moves must be carried out in the order given. After an error
// the plan may be partly filled and must not be used.
int planCompaction(const COTTable& table, const cBusiedSpaceList& list, cCompactionPlan& plan) {
    plan = cCompactionPlan{};
    try {
        // Every block is packed in the segment where it starts, in position
        // order: no block crosses a segment limit.
        std::vector<cPlannedSegment> segments;
        for (const cBusiedSpaceUnit& unit : list)
            for (uint32_t c : unit.clusters) {
                if (c >= table.size()) return logged(TVA_BAD_STATE, "planCompaction", __LINE__);
                // The start alone decides the segment. With segments of 100 bytes, a block at 90
                // with 20 bytes belongs to segment 0, and fits if the other blocks there take 80
                // or less.
                const uint64_t s = table[c].offset / kCompactSegment;
                const uint32_t n = table[c].length;
                if (s >= segments.size()) segments.resize(s + 1);
                if (segments[s].size + n > kCompactSegment)
                    return logged(TVA_UNIT_DOES_NOT_FIT, "planCompaction", __LINE__);
                segments[s].clusters.push_back(c);
                segments[s].size += n;
            }
        // The holes left at the ends of the segments before the last one
        // take blocks from the archive's end, last first: each hole, first
        // one first, as long as the last block fits into it.
        size_t last = segments.size();
        // Each pass moves at least one block, as the chosen hole has room for the last one, so the
        // loop ends. Take segments of 100 bytes filled to 70 and 95, and a last one holding blocks
        // of 20 and 25. The 25 goes into the first segment, making 95; the 20 then fits nowhere,
        // and the data size becomes 200 + 20 = 220.
        for (;;) {
            while (last > 0 && segments[last - 1].clusters.empty()) --last;
            if (last <= 1) break;
            cPlannedSegment& from = segments[last - 1];
            const uint32_t n = table[from.clusters.back()].length;
            size_t hole = 0;
            while (hole + 1 < last && segments[hole].size + n > kCompactSegment) ++hole;
            if (hole + 1 == last) break;
            cPlannedSegment& into = segments[hole];
            while (!from.clusters.empty()) {
                const uint32_t c = from.clusters.back();
                if (into.size + table[c].length > kCompactSegment) break;
                into.clusters.push_back(c);
                into.size += table[c].length;
                from.size -= table[c].length;
                from.clusters.pop_back();
            }
        }
        // The moves, by target: every block moves down, so a move's target
        // only covers free space and the old places of blocks whose targets
        // lie before it.
        for (size_t s = 0; s < last; ++s) {
            uint64_t at = s * kCompactSegment;
            for (uint32_t c : segments[s].clusters) {
                // A block that would have to move up breaks the order the moves rely on and could
                // overwrite data not yet moved, so the plan is refused.
                if (table[c].offset < at) return logged(TVA_BAD_STATE, "planCompaction", __LINE__);
                if (table[c].offset != at) plan.moves.push_back({c, at});
                at += table[c].length;
            }
        }
        // The segments before the last one count in full, including any hole left at their ends,
        // because the last one still starts at its own limit.
        plan.dataSize = last == 0 ? 0 : (last - 1) * kCompactSegment + segments[last - 1].size;
    } catch (const std::bad_alloc&) {
        return logged(TVA_NO_MEMORY, "planCompaction", __LINE__);
    }
    return TVA_OK;
}

// Carries out the moves in plan order, one batch at a time. A stop request is honoured between
// batches, and the batches already done stay moved.
int movePlannedClusters(cTVArchiveStorage& store, const std::vector<cClusterMove>& moves, uint64_t batchBytes) {
    cTVArchive& archive = store.archive;
    archive_query::stepStart(archive, "Move clusters");
    uint64_t total = 0, done = 0;
    for (const cClusterMove& move : moves) total += archive.table[move.cluster].length;
    std::vector<cClusterMove> batch;
    uint64_t batches = 0;
    for (size_t i = 0; i < moves.size();) {
        if (archive_query::stopRequested(archive)) {
            engine_log_line('W', __FILE__, "movePlannedClusters", __LINE__, "Compactization is canceled!");
            return TVA_STOPPED;
        }
        char text[64];
        std::snprintf(text, sizeof text, "Compacting space unit %llu", static_cast<unsigned long long>(batches++));
        archive_query::stepEnd(archive, text);
        batch.clear();
        uint64_t bytes = 0;
        // The first block is taken whatever its size, so every batch makes progress. The limit is
        // checked before each further block and can be passed by the last one: with a limit of
        // 100, blocks of 60, 60 and 60 give a first batch of two, 120 bytes.
        for (; i < moves.size() && (batch.empty() || bytes < batchBytes); ++i) {
            batch.push_back(moves[i]);
            bytes += archive.table[moves[i].cluster].length;
        }
        if (int rc = moveClusters(archive, batch, store.safeMove)) return rc;
        done += bytes;
        archive_query::percent(archive, static_cast<uint32_t>(done * 100 / total));
    }
    return TVA_OK;
}

// The order matters: the plan relies on a table that has been flushed and checked, and the table
// is saved with the new data size after every move has succeeded. compacted is cleared at the
// start and set at the very end, so any early return leaves it false.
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
    // A crosslink shows as TVA_NO_MEMORY with crossed filled in; if crossed still has its starting
    // value, there are no clusters to ask about.
    if (rc == TVA_NO_MEMORY && crossed != 0xFFFFFFFF) settleCrosslink(store, crossed, claimed);
    if (rc) {
        logged(rc, "createBusiedSpaceList", __LINE__);
        return logged(rc, "Compact", __LINE__);
    }
    cCompactionPlan plan;
    rc = planCompaction(archive.table, list, plan);
    // The plan holds its own cluster numbers and targets, so the list can go before the moves
    // begin.
    list.clear();
    if (rc) return logged(rc, "Compact", __LINE__);
    if ((rc = movePlannedClusters(store, plan.moves, moveBatchBytes(archive.table))))
        return logged(rc, "Compact", __LINE__);
    plan.moves.clear();
    if ((rc = SaveCOT(archive, plan.dataSize))) return logged(rc, "Compact", __LINE__);
    store.compacted = true;
    store.setFlag(false);
    return TVA_OK;
}
