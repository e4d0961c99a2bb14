#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/archive/busied_space.h"
#include "engine/archive/cot_entry.h"

class cTVArchive;
class cTVArchiveStorage;

// Gives the dead space of an archive back: checks the chains, packs the used
// blocks of every segment at its start, fills the holes left at segment ends
// with blocks from the archive's end and stores the table behind the packed
// data. A stop after any write leaves an archive that reads as before.
int Compact(cTVArchiveStorage& store);

// Builds the used-space list from the table in one sorted pass. Two blocks
// that claim the same bytes stop the build: *crossed and *claimed (when
// given) receive the later cluster and the first one it overlaps, and the
// answer is 0x20006.
int createBusiedSpaceList(const cTVArchive& archive, cBusiedSpaceList& list, uint32_t* crossed, uint32_t* claimed);

// Moves a batch of stored blocks, each to its data-area target, with one
// table write. Targets may cover the old places of blocks of the batch, never
// a block that stays. With safe moves a scratch package behind the file keeps
// the state before the batch readable (blocks whose old place a target covers
// copied there) until the head signature names the new table.
struct cClusterMove {
    uint32_t cluster;
    uint64_t target;
};

// Where every block goes, planned before any moves: the used blocks of every
// segment packed at its start in position order, then the holes left at the
// ends of the segments filled, first hole first, with blocks from the
// archive's end, last first, while the last block fits into one. Each block
// moves once, down; the moves are sorted by target. dataSize is where the
// data area ends then (0 without blocks).
struct cCompactionPlan {
    std::vector<cClusterMove> moves;
    uint64_t dataSize = 0;
};
int planCompaction(const COTTable& table, const cBusiedSpaceList& list, cCompactionPlan& plan);
// Carries the planned moves out in target order, in batches of at least
// batchBytes stored bytes (Compact gives moveBatchBytes): each batch only
// covers free space and the old places of blocks moved before or with it, so
// every batch is a safe moveClusters. A stop request ends the moves between
// two batches.
int movePlannedClusters(cTVArchiveStorage& store, const std::vector<cClusterMove>& moves, uint64_t batchBytes);
int moveClusters(cTVArchive& archive, const std::vector<cClusterMove>& moves, bool safeMove);
// The stored bytes one batch moves at most (its blocks are held in memory):
// every batch rewrites the whole table, so a batch moves at least
// kMoveBatchTableShare times the table's stored size, which keeps the number
// of table writes independent of the number of clusters, within
// [kMoveBatchBytes, kMoveBatchMaxBytes].
inline constexpr uint64_t kMoveBatchBytes = 8ull << 20;
inline constexpr uint64_t kMoveBatchMaxBytes = 64ull << 20;
inline constexpr uint64_t kMoveBatchTableShare = 32;
uint64_t moveBatchBytes(const COTTable& table);

// Who owns a cluster: the unit whose body chain holds it.
struct cClusterOwner {
    uint32_t directoryBlock = 0;  // the directory block holding the unit
    std::u16string name;
    std::string path;  // full path
};
// 0 with the owner, 0x20007 when no unit's chain holds the cluster.
int findDirecrotyUnitByCluster(cTVArchiveStorage& store, uint32_t cluster, cClusterOwner* owner);
