#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/container/engine_status.h"
#include "engine/container/extents/extent_table.h"
#include "engine/container/volume/tv_volume.h"
#include "engine/contracts/ichannel.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/crypto/base/secure_memory.h"
#include "engine/crypto/container/cipher_base.h"
#include "platform/dispatch/parallel_slices.h"

namespace {

// Byte length of count sectors, false when it does not fit.
bool sectorBytes(uint64_t count, uint64_t* bytes) { return !__builtin_mul_overflow(count, kSectorBytes, bytes); }

bool buildTable(TVVolume* volume) {
    TVExtentList* single = nullptr;
    const TVExtentList* list = volume->extents;
    if (!list) {
        single = extent_list_new();
        if (!single || extent_list_add(single, volume->dataOffset, volume->dataSize) != EXTENT_OK) {
            extent_list_free(single);
            return false;
        }
        list = single;
    }
    const bool built = extent_list_to_table(list, &volume->physicalExtents, &volume->physicalExtentCount) == EXTENT_OK;
    extent_list_free(single);
    return built;
}

// Room for the pieces of any range: at most one per extent.
bool reservePieces(TVVolume* volume) {
    if (volume->pieces) return true;
    const uint64_t slots = volume->physicalExtentCount ? volume->physicalExtentCount : 1;
    volume->pieces = static_cast<TVExtent*>(secure_alloc_zeroed(slots * sizeof(TVExtent)));
    return volume->pieces != nullptr;
}

bool mapRange(TVVolume* volume, uint64_t offset, uint64_t length, uint64_t* pieceCount) {
    return extent_map_range_into(volume->physicalExtents, volume->physicalExtentCount, offset, length, volume->pieces,
                                 pieceCount) == EXTENT_OK;
}

// The sector value the sector mode reaches `sectors` sectors into a run that
// started at startValue: CBC keeps a value with four equal lanes in that form,
// every other value and mode counts on. A write cut into pieces this way
// gives the bytes one run would.
uint64_t advancedValue(const TVVolume* volume, uint64_t startValue, uint64_t sectors) {
    constexpr uint64_t kLaneRepeat = 0x0001000100010001ULL;
    if (volume->sectorMode == kSectorModeCbc && (startValue & 0xFFFF) * kLaneRepeat == startValue)
        return ((startValue + sectors) & 0xFFFF) * kLaneRepeat;
    return startValue + sectors;
}

bool crypt(const TVVolume* volume, bool encrypt, uint64_t value, const uint8_t* source, uint8_t* destination,
           uint64_t length) {
    try {
        const auto run = encrypt ? cipher_encrypt_sectors : cipher_decrypt_sectors;
        return run(volume->cipher, volume->keyHandle, value, source, destination, length, volume->sectorMode) ==
               kCipherSuccess;
    } catch (const CipherException&) {
        return false;
    }
}

// Reads the buffer's bytes [from, to) from the mapped pieces; false when the
// channel gave less.
bool readPieces(const TVVolume* volume, const TVExtent* pieces, uint64_t pieceCount, uint8_t* bytes, uint64_t from,
                uint64_t to) {
    uint64_t pieceStart = 0;
    for (uint64_t i = 0; i < pieceCount && pieceStart < to; ++i) {
        const TVExtent& piece = pieces[i];
        const uint64_t pieceEnd = pieceStart + piece.length;
        const uint64_t first = std::max(from, pieceStart), last = std::min(to, pieceEnd);
        if (first < last) {
            const int64_t got =
                volume->channel->readBytesAt(bytes + first, last - first, piece.start + (first - pieceStart));
            if (got < 0 || uint64_t(got) != last - first) {
                ENGINE_LOG_ERROR("Assertion! Error at chanel reding: buffer pos %p, length %lx, extent start %lx",
                                 static_cast<void*>(bytes + first), (unsigned long)(last - first),
                                 (unsigned long)piece.start);
                return false;
            }
        }
        pieceStart = pieceEnd;
    }
    return true;
}

// A long read goes in slices side by side, each read and deciphered by one
// thread: copying the bytes in costs about as much as deciphering them. A
// cipher's keyed state is only read while deciphering, and each slice starts
// at the sector value one run reaches there, so the bytes are those of one run.
constexpr uint64_t kReadSliceBytes = 128 * 1024;

// A channel that takes one reader at a time (a stream, a remote file) reads
// the whole range first; the slices are then only deciphered side by side.
int readInSlices(TVVolume* volume, uint64_t pieceCount, uint64_t startValue, uint8_t* bytes, uint64_t length,
                 bool sliceReads) {
    if (!sliceReads && !readPieces(volume, volume->pieces, pieceCount, bytes, 0, length)) return TV_CHANNEL_ERROR;
    const uint64_t slices = (length + kReadSliceBytes - 1) / kReadSliceBytes;
    std::atomic<int> result{TV_OK};
    tessarine::runParallelSlices(slices, [&](size_t slice) {
        const uint64_t from = slice * kReadSliceBytes;
        const uint64_t to = std::min(from + kReadSliceBytes, length);
        if (sliceReads && !readPieces(volume, volume->pieces, pieceCount, bytes, from, to))
            result.store(TV_CHANNEL_ERROR, std::memory_order_relaxed);
        else if (!crypt(volume, false, advancedValue(volume, startValue, from / kSectorBytes), bytes + from,
                        bytes + from, to - from))
            result.store(TV_CIPHER_UNAVAILABLE, std::memory_order_relaxed);
    });
    return result.load(std::memory_order_relaxed);
}

// The pieces of the container a range of the volume's bytes lies in, mapped
// into the caller's own array rather than the volume's shared one: for calls
// beside the locked reads. The extent table must be built already.
bool ownPieces(const TVVolume* volume, uint64_t offset, uint64_t length, std::vector<TVExtent>* pieces) {
    if (!volume->physicalExtents) return false;
    pieces->resize(volume->physicalExtentCount ? volume->physicalExtentCount : 1);
    uint64_t pieceCount = 0;
    if (extent_map_range_into(volume->physicalExtents, volume->physicalExtentCount, offset, length, pieces->data(),
                              &pieceCount) != EXTENT_OK)
        return false;
    pieces->resize(pieceCount);
    return true;
}

}  // namespace

uint64_t TVSectorValue(const TVVolume* volume, uint64_t sector) {
    if (volume->sectorNumberPlusOne) return sector + 1;
    return (sector & 0xFFFF) * 0x0001000100010001ULL;
}

bool TVPrepareVolume(TVVolume* volume) {
    if (!volume) return false;
    if (!volume->physicalExtents && !buildTable(volume)) return false;
    if (!reservePieces(volume)) return false;
    return volume->channel && volume->channel->ensureOpen(int(volume->openMode));
}

int TVReadVolumeSectors(TVVolume* volume, uint64_t startSector, void* buffer, uint64_t count) {
    if (!TVPrepareVolume(volume)) return TV_CHANNEL_ERROR;
    uint64_t wanted, offset;
    if (!sectorBytes(count, &wanted) || !sectorBytes(startSector, &offset)) return TV_CHANNEL_ERROR;
    if (count == 0) return TV_OK;
    uint64_t pieceCount = 0;
    if (!mapRange(volume, offset, wanted, &pieceCount)) return TV_CHANNEL_ERROR;

    auto* bytes = static_cast<uint8_t*>(buffer);
    if (volume->cipher && wanted >= 2 * kReadSliceBytes && tessarine::parallelSliceLanes() > 1)
        return readInSlices(volume, pieceCount, TVSectorValue(volume, startSector), bytes, wanted,
                            volume->channel->readsAtInParallel());
    if (!readPieces(volume, volume->pieces, pieceCount, bytes, 0, wanted)) return TV_CHANNEL_ERROR;
    // Deciphered once the whole buffer is in: measured faster than
    // deciphering each piece as it arrives.
    if (!volume->cipher || !crypt(volume, false, TVSectorValue(volume, startSector), bytes, bytes, wanted))
        return TV_CIPHER_UNAVAILABLE;
    return TV_OK;
}

int TVReadVolumeSectorsUnlocked(const TVVolume* volume, uint64_t startSector, void* buffer, uint64_t count) {
    // What a locked read builds once (the extent table, the open channel) must
    // be there already.
    if (!volume || !volume->cipher || !volume->channel || !volume->channel->readsAtInParallel())
        return TV_CHANNEL_ERROR;
    uint64_t wanted, offset;
    if (!sectorBytes(count, &wanted) || !sectorBytes(startSector, &offset)) return TV_CHANNEL_ERROR;
    if (count == 0) return TV_OK;
    std::vector<TVExtent> pieces;
    if (!ownPieces(volume, offset, wanted, &pieces)) return TV_CHANNEL_ERROR;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (!readPieces(volume, pieces.data(), pieces.size(), bytes, 0, wanted)) return TV_CHANNEL_ERROR;
    if (!crypt(volume, false, TVSectorValue(volume, startSector), bytes, bytes, wanted)) return TV_CIPHER_UNAVAILABLE;
    return TV_OK;
}

void TVAdviseVolumeSectors(const TVVolume* volume, uint64_t startSector, uint64_t count) {
    if (!volume || !volume->channel) return;
    uint64_t wanted, offset;
    std::vector<TVExtent> pieces;
    if (count == 0 || !sectorBytes(count, &wanted) || !sectorBytes(startSector, &offset) ||
        !ownPieces(volume, offset, wanted, &pieces))
        return;
    for (const TVExtent& piece : pieces) volume->channel->adviseRead(piece.start, piece.length);
}

int TVWriteVolumeSectors(TVVolume* volume, uint64_t startSector, const void* buffer, uint64_t count) {
    if (!volume) return TV_MISSING_ARGUMENT;
    uint64_t total, offset;
    if (!sectorBytes(count, &total) || !sectorBytes(startSector, &offset)) return TV_CHANNEL_ERROR;
    if (!volume->cipher) return TV_CIPHER_UNAVAILABLE;
    if (!volume->writeScratch && !(volume->writeScratch = static_cast<uint8_t*>(secure_alloc(kVolumeWriteChunkBytes))))
        return TV_NO_MEMORY;
    if (!TVPrepareVolume(volume)) return TV_CHANNEL_ERROR;

    const auto* source = static_cast<const uint8_t*>(buffer);
    const uint64_t startValue = TVSectorValue(volume, startSector);
    // The scratch holds ciphertext only, so it is not wiped between chunks.
    for (uint64_t done = 0; done < total;) {
        const uint64_t chunk = total - done < kVolumeWriteChunkBytes ? total - done : kVolumeWriteChunkBytes;
        if (!crypt(volume, true, advancedValue(volume, startValue, done / kSectorBytes), source + done,
                   volume->writeScratch, chunk))
            return TV_CIPHER_UNAVAILABLE;
        uint64_t pieceCount = 0;
        if (!mapRange(volume, offset + done, chunk, &pieceCount)) return TV_CHANNEL_ERROR;
        uint64_t written = 0;
        for (uint64_t i = 0; i < pieceCount; ++i) {
            const TVExtent& piece = volume->pieces[i];
            const int64_t put =
                volume->channel->writeBytesAt(volume->writeScratch + written, piece.length, piece.start);
            if (put > 0) written += uint64_t(put);
            if (put <= 0 || uint64_t(put) != piece.length) break;
        }
        if (written != chunk) return TV_CHANNEL_ERROR;
        done += chunk;
    }
    return TV_OK;
}

int TVFlushVolume(TVVolume* volume) {
    if (!TVPrepareVolume(volume)) return TV_CHANNEL_ERROR;
    return volume->channel->sync() == 0 ? TV_OK : TV_CHANNEL_ERROR;
}

uint64_t TVGetVolumeSectorCount(const TVVolume* volume) {
    if (!volume) return 0;
    if (!volume->extents) return volume->dataSize / kSectorBytes;
    uint64_t sum = 0;
    return extent_list_total(volume->extents, &sum) == EXTENT_OK ? sum / kSectorBytes : 0;
}
