/*
 * Fetches the stored block of a cluster from the archive file and turns it into the plain image.
 * readCluster looks up the table entry, readEncryptedClusterFromArchive checks the place and loads
 * the bytes, and decodeCluster picks the decoder by format version. The raw bytes pass through the
 * archive's shared work buffer, so one block must be decoded before the next is loaded.
 */
#include <cinttypes>
#include <cstdio>

#include "engine/archive/data_blocks.h"
#include "engine/archive/tva_archive.h"
#include "engine/archive/work_area.h"
#include "engine/crypto/base/engine_log.h"

namespace {
constexpr int kStyleError = 16;
constexpr int kStyleWarningYesNo = 52;
constexpr int kAnswerYes = 6;
}  // namespace

// The cluster must lie inside the table, as the index is not checked here. The position is set
// even when the result is false, so the caller can log it. A block of 200 bytes at position 900
// fails in a file of 1000 bytes, as it would end at 1100.
bool storedBlockPlace(cTVArchive& archive, uint32_t cluster, uint64_t* position) {
    const COTEntry& entry = archive.table[cluster];
    *position = archive.signature.dataStart() + entry.offset;
    int64_t fileSize = archive.channel->getSize();
    return entry.length <= kTvaMaxStoredBlock && entry.offset <= UINT64_MAX / 2 && fileSize >= 0 &&
           *position + entry.length <= static_cast<uint64_t>(fileSize);
}

int readEncryptedClusterFromArchive(cTVArchive& archive, uint32_t cluster, uint8_t** raw) {
    *raw = nullptr;
    if (cluster >= archive.table.size() || !archive.table[cluster].inUse()) return ENGINE_ERROR(TVA_BAD_STATE);
    uint64_t position = 0;
    if (!storedBlockPlace(archive, cluster, &position)) {
        ENGINE_LOG_ERROR("Cluster %X: block of %u bytes at %" PRIX64 " lies outside the archive", cluster,
                         archive.table[cluster].length, position);
        return TVA_READ;
    }
    const COTEntry& entry = archive.table[cluster];
    uint8_t* buffer = workArea(archive.workBuffer, entry.length);
    if (!buffer) return ENGINE_ERROR(TVA_NO_MEMORY);
    if (archive.channel->setPosition(static_cast<int64_t>(position), 0) < 0) {
        char message[96];
        std::snprintf(message, sizeof message, "Cluster %X, \nOffset %" PRIX64, cluster, position);
        if (archive.userQuery) archive.userQuery->askQuestion(message, "Error in reading cluster", kStyleError);
        return ENGINE_ERROR(TVA_READ);
    }
    // A short read counts as a failure, and raw stays null so that no partly filled buffer reaches
    // the decoder.
    if (archive.channel->readBytes(buffer, entry.length) != static_cast<int64_t>(entry.length))
        return ENGINE_ERROR(TVA_READ);
    *raw = buffer;
    return TVA_OK;
}

int decodeCluster(const cTVArchive& archive, cClusterBlock& block, uint8_t* raw, uint32_t rawLength) {
    if (archive.signature.version() == 1) return decryptCluster_V1(archive, block, raw, rawLength);
    return decryptCluster_V2(archive, block, raw, rawLength, true, nullptr, nullptr);
}

int readCluster(cTVArchive& archive, cClusterBlock& block) {
    block.data.clear();
    block.pendingWrite = false;
    if (block.number < archive.table.size() && archive.table[block.number].inUse()) {
        uint32_t length = archive.table[block.number].length;
        // A used entry without stored bytes is a valid cluster that reads as empty.
        if (length == 0) return TVA_OK;
        uint8_t* raw = nullptr;
        if (int rc = readEncryptedClusterFromArchive(archive, block.number, &raw)) return rc;
        return decodeCluster(archive, block, raw, length);
    }
    char message[160];
    std::snprintf(message, sizeof message,
                  "Cluster information is lost!\nCluster number %u\nTotal clusters %zu\n\nDo you want to skip the "
                  "cluster and continue reading?",
                  block.number, archive.table.size());
    // Skipping returns TVA_OK with the block left empty, so the caller goes on as with a cluster
    // without data. Without a user query the answer is 0 and the read fails with TVA_BAD_STATE.
    int answer = archive.userQuery ? archive.userQuery->askQuestion(message, nullptr, kStyleWarningYesNo) : 0;
    return answer == kAnswerYes ? TVA_OK : ENGINE_ERROR(TVA_BAD_STATE);
}
