/*
 * Compares the cluster table with the directory tree and, with the user's consent, repairs what
 * does not agree. The first pass walks the tree and marks each cluster with the start of the chain
 * that reached it, which exposes missing bodies, bad links and crosslinks. The second pass gathers
 * the clusters in use that carry no mark and frees them. It depends on a complete first pass:
 * after a walk cut short, clusters of units not yet visited would look lost.
 */
#include "engine/archive/check_lost_clusters.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "engine/archive/archive_helpers.h"
#include "engine/archive/archive_query.h"
#include "engine/archive/archive_storage.h"
#include "engine/archive/tva_file_system.h"
#include "engine/archive/tva_result.h"
#include "engine/archive/unit_record.h"
#include "engine/archive/unit_tree_walk.h"
#include "engine/crypto/base/engine_log.h"

namespace {

using namespace archive_query;

constexpr uint32_t kUnreached = 0xFFFFFFFF;
constexpr uint32_t kCounted = 0xFFFFFFFE;  // part of a lost chain already put to the user
// Has the same value as kUnreached, but means that no cluster links here and is not compared with
// marks.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr const char* kCaption = "Check Archive Content";

// The reach marks: for every cluster the first cluster of the chain that
// reached it (0 for the root directory's chain), or unreached.
struct cCheck {
    cTVArchiveStorage& store;
    cTVArchive& archive;
    std::vector<uint32_t> marks;

    // The marks are sized once from the table, so this is also the limit for valid cluster
    // numbers.
    uint32_t count() const { return static_cast<uint32_t>(marks.size()); }
    int ask(const char* message, const char* caption, int style) const {
        return archive_query::ask(archive, message, caption, style);
    }
};

std::string unitNameText(const uint8_t* unit) { return fromUnitText(unitName(unit)); }

// Keeps the change of a directory block image that no deletion stores.
void storeImage(cTVArchiveStorage& store, cFindFileBlock& search) {
    if (int rc = store.writeClusterBlock(search, tvaCacheDirectory, false)) logged(rc, "checkLostClusters", __LINE__);
}

int askBodyNotFound(cCheck& check, cUnitTreeWalk& walk) {
    uint8_t* unit = walk.unit();
    char message[1200];
    std::snprintf(message, sizeof message,
                  "%s body was not found inside the archive.\nUnit info:\n Name '%s'\n Cluster %d, size "
                  "%s.\n\nDo you want to remove the unit?",
                  isDirectoryUnit(unit) ? "folder" : "file", walk.fullPath().c_str(),
                  static_cast<int32_t>(unitBody(unit)), formatSizeText(unitBodySize(unit)).c_str());
    // Whatever the answer, the walk must not descend into a folder whose body is missing.
    walk.skipChildren();
    int answer = check.ask(message, "TVArchive", kYesNoCancelQuestion);
    if (answer == kCancel) return TVA_STOPPED;
    if (answer == kYes) {
        markUnitDeleted(unit);
    } else if (answer == kNo) {
        // The unit stays, but no longer refers to the free cluster, which could later be given to
        // another file.
        setUnitBody(unit, tva_unit::kNoBody);
        storeImage(check.store, walk.search());
    }
    return TVA_OK;
}

// Chain u2 shares a cluster with the chain that starts at m: the user picks
// the unit that goes. The check ends once a crosslink is settled, so the
// clusters of the unit that went are freed as a lost chain by the next one.
int findPreviousUnitByStartClusterAndDeleteOne(cCheck& check, uint32_t m, cUnitTreeWalk& second) {
    // A mark holds only the start of a chain, so a second walk from the root finds the unit whose
    // body begins there.
    cUnitTreeWalk first(check.store);
    bool found = false;
    while (!found && first.next()) found = unitHasChain(first.unit()) && unitBody(first.unit()) == m;
    if (!found) {
        // The chain belongs to no unit (the root directory's own chain): no
        // unit can be offered for removal.
        logged(first.status() ? first.status() : TVA_NOT_FOUND, "findPreviousUnitByStartClusterAndDeleteOne", __LINE__);
        return TVA_OK;
    }
    char message[1400];
    std::snprintf(message, sizeof message,
                  "The following units have crosslinks\n 1) %s\n 2) %s\nOnly one unit can exist in the "
                  "archive.\nPress Yes button to remove first unit.\nPress No  button to remove second unit.\n",
                  first.fullPath().c_str(), second.fullPath().c_str());
    second.skipChildren();
    int answer = check.ask(message, nullptr, kYesNoCancel);
    if (answer == kCancel) return TVA_STOPPED;
    if (answer == kYes) {
        // Both searches would hold images of the same directory.
        if (first.directory() == second.directory())
            return logged(TVA_CROSSLINK_REFUSED, "findPreviousUnitByStartClusterAndDeleteOne", __LINE__);
        markUnitDeleted(first.unit());
        // Not being TVA_OK, this ends the walk in markDirectoryTree and keeps the lost chain pass
        // from running in this check.
        return TVA_EXISTS;
    }
    if (answer == kNo) {
        markUnitDeleted(second.unit());
        return TVA_EXISTS;
    }
    return TVA_OK;  // nobody chose: reported, nothing removed
}

// Asks whether a chain may end at cluster last; OK cuts it there.
int askChainEnd(cCheck& check, const char* message, uint32_t last) {
    int answer = check.ask(message, kCaption, kOkCancel);
    if (answer == kCancel) return TVA_STOPPED;
    if (answer == kOk) {
        // The callers come here only when the link from this cluster leads back into its own
        // chain, past the table or to a free cluster, so the cut separates no further cluster from
        // the unit.
        check.archive.table[last].next = COTEntry::kLast;
        check.archive.modified = true;
    }
    return TVA_OK;
}

// Follows the unit's chain from its start and marks each cluster with that start. TVA_OK lets the
// walk go on to the next unit, even after a repair; other results end it.
int checkUnitChain(cCheck& check, cUnitTreeWalk& walk) {
    uint8_t* unit = walk.unit();
    if (!unitHasChain(unit)) return TVA_OK;
    const COTTable& table = check.archive.table;
    const uint32_t n = check.count();
    const uint32_t s = unitBody(unit);
    std::string directory = walk.directory(), name = unitNameText(unit);
    char message[1200];
    // The start comes from the directory record, so its range is tested before it is used as an
    // index.
    if (s >= n) {
        std::snprintf(message, sizeof message,
                      "Cluster chain of unit '%s\\%s'\nhas start cluster %X it is more then max cluster %X\nThe "
                      "unit will be deleted",
                      directory.c_str(), name.c_str(), s, n);
        walk.skipChildren();
        int answer = check.ask(message, kCaption, kOkCancel);
        if (answer == kCancel) return TVA_STOPPED;
        if (answer == kOk) markUnitDeleted(unit);
        return TVA_OK;
    }
    if (!table[s].inUse()) return askBodyNotFound(check, walk);
    uint32_t c = s, previous = s;
    // A chain cannot hold more clusters than the table, which bounds the loop.
    for (uint32_t steps = 1; steps <= n; ++steps) {
        uint32_t mark = check.marks[c];
        if (mark != kUnreached) {
            // In the chain 5, 8, 5 the third step finds cluster 5 already marked 5, so 8 becomes
            // the last. The same mark on the first step means instead that another chain has
            // claimed the start, which is a crosslink.
            if (steps > 1 && mark == s) {
                std::snprintf(message, sizeof message,
                              "Cluster chain of unit '%s\\%s'\nreturns to its cluster %X\nThe cluster %X will be "
                              "marked as last",
                              directory.c_str(), name.c_str(), c, previous);
                return askChainEnd(check, message, previous);
            }
            return findPreviousUnitByStartClusterAndDeleteOne(check, mark, walk);
        }
        check.marks[c] = s;
        uint32_t next = table[c].next;
        if (next == COTEntry::kLast) return TVA_OK;
        // A link is tested for range and use before it is followed, so the indexing at the top of
        // the loop stays within the table.
        if (next >= n) {
            std::snprintf(message, sizeof message,
                          "Cluster chain of unit '%s\\%s'\ncontents a next cluster %X more then table size %X\nThe "
                          "cluster %X will be marked as last",
                          directory.c_str(), name.c_str(), next, n, c);
            return askChainEnd(check, message, c);
        }
        if (!table[next].inUse()) {
            std::snprintf(message, sizeof message,
                          "Cluster chain of unit '%s\\%s'\ncontents a free cluster %X\nThe cluster %X will be "
                          "marked as last",
                          directory.c_str(), name.c_str(), next, c);
            return askChainEnd(check, message, c);
        }
        previous = c;
        c = next;
    }
    return TVA_OK;
}

int markDirectoryTree(cCheck& check) {
    const COTTable& table = check.archive.table;
    uint32_t c = 0;
    // The root directory's own chain is marked first, since no unit refers to it and it would
    // otherwise count as lost. The loop ends when a link leaves the table or meets a cluster
    // already marked.
    for (uint32_t steps = 0; c < check.count() && check.marks[c] == kUnreached && steps < check.count(); ++steps) {
        check.marks[c] = 0;
        c = table[c].next;
    }
    cUnitTreeWalk walk(check.store);
    while (walk.next()) {
        if (stopRequested(check.archive)) return TVA_STOPPED;
        if (int rc = checkUnitChain(check, walk)) return rc;
    }
    return walk.status();
}

int removeLostChains(cCheck& check) {
    COTTable& table = check.archive.table;
    const uint32_t n = check.count();
    // The first cluster linking to each cluster, so a lost chain's start is
    // found without a scan of the table per step back.
    std::vector<uint32_t> before(n, kNone);
    // Counting down lets the lowest cluster win: if 3 and 7 both link to 9, before[9] ends as 3.
    for (uint32_t k = n; k-- > 0;)
        if (table[k].inUse() && table[k].next < n) before[table[k].next] = k;
    // Freeing a chain resets its entries, so a remembered predecessor may no longer link here.
    // Only then is the whole table searched.
    auto predecessor = [&](uint32_t b) {
        uint32_t k = before[b];
        if (k == kNone || table[k].next == b) return k;
        for (k = 0; k < n; ++k)  // the remembered one was freed since
            if (table[k].next == b) return k;
        return kNone;
    };
    int remembered = kCancel;
    for (uint32_t i = 0; i < n; ++i) {
        if (check.marks[i] != kUnreached || !table[i].inUse()) continue;
        uint32_t b = i;
        // The scan may meet a chain in its middle. For the lost chain 9, 4, 6 it arrives at 4 and
        // steps back to 9, so the user is told of one chain of 3. Coming back to i means a ring,
        // and a marked predecessor belongs to a chain already handled; both end the search.
        for (uint32_t steps = 0; steps < n; ++steps) {
            uint32_t k = predecessor(b);
            if (k == kNone || k == i || check.marks[k] != kUnreached) break;
            b = k;
        }
        uint32_t length = 0;
        for (uint32_t c = b; c < n && table[c].inUse() && check.marks[c] == kUnreached; c = table[c].next) {
            // The mark stops the count in a ring and keeps later rounds from taking up the same
            // chain again, even when it is not removed.
            check.marks[c] = kCounted;
            ++length;
        }
        // One OK holds for all chains that follow, so the question is not repeated.
        if (remembered != kOk) {
            char message[200];
            std::snprintf(message, sizeof message,
                          "Lost cluster chain is detected.\n\nChain length %u starting from %04X.\n\nAll lost "
                          "clusters will be removed from archive.",
                          length, b);
            remembered = check.ask(message, "Lost cluster chain is detected.", kOkCancel);
            if (remembered == kCancel) return TVA_STOPPED;
        }
        if (remembered != kOk) continue;  // nobody agreed: the chain stays
        uint32_t c = b;
        // Exactly the counted clusters are freed: a lost chain that runs into a unit's chain stops
        // before it. The link is read before the entry is reset.
        for (uint32_t j = 0; j < length; ++j) {
            uint32_t next = table[c].next;
            table[c] = COTEntry{};
            // A cached image of a freed cluster must not outlive it, or it could be taken for the
            // contents of a cluster that reuses the number.
            if (check.store.cache) check.store.cache->removeFromCache(c);
            c = next;
        }
        check.archive.modified = true;
    }
    return TVA_OK;
}

}  // namespace

int checkLostClusters(cTVArchiveStorage& store) {
    stepStart(store.archive, "Check lost clusters");
    // Even an empty archive has cluster 0 for its root, so an empty table means that none has been
    // read or created.
    if (store.archive.table.empty()) return logged(TVA_BAD_STATE, "checkLostClusters", __LINE__);
    cCheck check{store, store.archive, {}};
    try {
        check.marks.assign(store.archive.table.size(), kUnreached);
    } catch (const std::bad_alloc&) {
        return logged(TVA_NO_MEMORY, "checkLostClusters", __LINE__);
    }
    int rc = markDirectoryTree(check);
    // Only a tree walked whole tells which chains are lost.
    if (rc != TVA_OK && rc != TVA_NOT_FOUND) return logged(rc, "checkLostClusters", __LINE__);
    if ((rc = removeLostChains(check))) return logged(rc, "checkLostClusters", __LINE__);
    return TVA_OK;
}
