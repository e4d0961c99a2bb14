/*
 * Builds the sorted list of used byte runs from the cluster table and refuses a table in which two
 * stored clusters overlap. Sorting by offset first means each cluster need only be compared with
 * the last run.
 */
#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "engine/archive/archive_query.h"
#include "engine/archive/compact.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/tva_result.h"
#include "engine/crypto/base/engine_log.h"

int createBusiedSpaceList(const cTVArchive& archive, cBusiedSpaceList& list, uint32_t* crossed, uint32_t* claimed) {
    list.clear();
    archive_query::stepEnd(archive, "Creating used space list");
    const COTTable& table = archive.table;
    try {
        // One pass over the table, then the stored clusters in position order:
        // touching blocks join a run, overlapping ones are a crosslink.
        std::vector<uint32_t> stored;
        uint32_t reported = 0xFFFFFFFF;
        for (uint32_t i = 0; i < table.size(); ++i) {
            uint32_t percent = static_cast<uint32_t>(uint64_t{i} * 100 / table.size());
            // Progress is reported only when the whole percentage changes, not for each cluster.
            if (percent != reported) archive_query::percent(archive, reported = percent);
            if (table[i].inUse() && table[i].length > 0) stored.push_back(i);
        }
        std::sort(stored.begin(), stored.end(), [&](uint32_t a, uint32_t b) {
            return table[a].offset != table[b].offset ? table[a].offset < table[b].offset : a < b;
        });
        for (uint32_t c : stored) {
            const COTEntry& entry = table[c];
            // With a last run of 100 to 300, a cluster at 301 opens a new run, one at 300 extends
            // it, and one at 250 overlaps.
            if (list.empty() || entry.offset > list.back().end()) {
                list.push_back({entry.offset, entry.length, {c}});
                continue;
            }
            cBusiedSpaceUnit& last = list.back();
            if (entry.offset == last.end()) {
                last.clusters.push_back(c);
                last.size += entry.length;
                continue;
            }
            // Names the first cluster of the run that reaches past the new one's start; the
            // partial list is then discarded.
            for (uint32_t other : last.clusters)
                if (table[other].offset + table[other].length > entry.offset) {
                    if (crossed) *crossed = c;
                    if (claimed) *claimed = other;
                    break;
                }
            list.clear();
            return TVA_NO_MEMORY;
        }
    } catch (const std::bad_alloc&) {
        list.clear();
        return ENGINE_ERROR(TVA_NO_MEMORY);
    }
    return TVA_OK;
}
