#pragma once

#include <cstdint>

#include "engine/archive/cluster_block.h"
#include "engine/archive/tva_result.h"

class cTVArchive;

// The largest stored block of one cluster: its compressed form with the
// room the encoders reserve, and the widest padding of either version.
inline constexpr uint32_t kTvaMaxStoredBlock = kTvaMaxClusterBytes + kTvaMaxClusterBytes / 1000 + 12 + 255 + 32;

// Encode one cluster of n bytes (1 to one cluster) into the archive's work
// buffer; *block points there until the next encoding or raw read.
int prepareDataBlock_V1(cTVArchive& archive, uint32_t cluster, const uint8_t* contents, uint32_t n,
                        const uint8_t** block, uint32_t* blockLength);
int prepareDataBlock_V2(cTVArchive& archive, uint32_t cluster, const uint8_t* contents, uint32_t n,
                        const uint8_t** block, uint32_t* blockLength);
// By the archive's format version: 1 is V1, anything else V2.
int prepareDataBlock(cTVArchive& archive, uint32_t cluster, const uint8_t* contents, uint32_t n, const uint8_t** block,
                     uint32_t* blockLength);

// Decode a stored block (decrypted in place). A failure leaves the block empty.
int decryptCluster_V1(const cTVArchive& archive, cClusterBlock& block, uint8_t* raw, uint32_t rawLength);
// With verify clear the block's number comes from the block's own header
// (to identify a block found without a table entry).
int decryptCluster_V2(const cTVArchive& archive, cClusterBlock& block, uint8_t* raw, uint32_t rawLength, bool verify,
                      uint32_t* next, uint32_t* storedLength);

// Where the stored block of a cluster in use lies in the archive file; false
// when it does not lie wholly inside.
bool storedBlockPlace(cTVArchive& archive, uint32_t cluster, uint64_t* position);
// Reads the stored block of a cluster into the work buffer as it is.
int readEncryptedClusterFromArchive(cTVArchive& archive, uint32_t cluster, uint8_t** raw);
// Fills a block whose number is set from the archive. A cluster without a
// table entry asks the user whether to skip it (yes gives an empty block).
int readCluster(cTVArchive& archive, cClusterBlock& block);
// Decodes the stored block of the block's cluster (deciphered in place) by
// the archive's format version.
int decodeCluster(const cTVArchive& archive, cClusterBlock& block, uint8_t* raw, uint32_t rawLength);
