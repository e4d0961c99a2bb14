#pragma once

#include <cstdint>
#include <vector>

#include "engine/archive/cluster_block.h"
#include "engine/archive/cot_entry.h"
#include "engine/archive/eye_catch_block.h"

class cTVArchive;

// The encrypted table block of a table, whose count shrinks to one more than
// its highest entry in use (at least 1). An empty table gives no block.
int prepareCOTBuffer(cTVArchive& archive, COTTable& table, std::vector<uint8_t>& block);
// Appends a tail package for a table block stored at the data-area position:
// the block, the extended key block and a 68-byte signature describing them.
// *signatureAt (when asked) receives where in output the signature starts.
int prepareCOTBufferWithSig(cTVArchive& archive, COTTable& table, std::vector<uint8_t>& output, uint64_t position,
                            uint64_t* signatureAt);
// Decodes the table block that the archive's signature describes; with a
// tail position, the block must end before it.
int ReadCOT(cTVArchive& archive, const uint64_t* tailPosition);
// Reads the table at open: from a tail signature when the file ends in one
// whose table is whole, else from the head signature.
int ReadCOTEx(cTVArchive& archive);
// Before an update the file must end exactly behind the head's package: a
// file opened from a tail signature, or with the rest of an interrupted
// update behind it, gets the head rewritten to the state that was read.
// Refuses read-only archives and archives after a failed update.
int settleArchiveFile(cTVArchive& archive);
// Writes a tail package for the archive's table at the data-area position.
int directWriteCOTBlock(cTVArchive& archive, uint64_t position);
// Stores the table alone; the data area may shrink to newDataSize (0: as far
// as the entries in use allow), never grow.
int SaveCOT(cTVArchive& archive, uint64_t newDataSize);
// Stored bytes of a chain from its first cluster; none for an embedded body
// (firstCluster 0xFFFFFFFF). A chain that leaves the table or runs longer
// than the table is damaged: 0x20004.
int storedChainLength(const cTVArchive& archive, uint32_t firstCluster, uint64_t* length);

// An already encoded block to store as it is for a changed cluster.
struct EncodedBlock {
    const uint8_t* data;
    uint32_t length;
};
// Stores new blocks for the changed clusters together with the new table.
// encoded, when given, has one block per changed cluster.
int writeClusterListToFileTail(cTVArchive& archive, cClusterBlock* const* changed, uint32_t count,
                               const EncodedBlock* encoded);
