/*
 * Serves sector reads and writes on a decoded volume, turning engine status codes into 0 for
 * success and 1 for failure. Locked reads and writes share one transfer routine: a direct volume
 * gets a single call, while others have their extent map validated against the channel's current
 * size and the range cut at extent ends. Unlocked reads and advice bypass that routine and serve
 * only read-only direct volumes.
 */
#include "engine/container/volume/itv_volume.h"

#include <cstring>

#include "engine/container/engine_status.h"
#include "engine/contracts/ichannel.h"

iTVVolume::iTVVolume() : TVVolume{} { readOnly = 1; }

iTVVolume::~iTVVolume() { TVReleaseVolume(this); }

// With no list, or one extent equal to the data area, logical order and container order are the
// same, so a range needs no splitting.
bool iTVVolume::direct() const {
    const TVExtentList* list = extents;
    return !hidden && (!list || (list->count == 1 && list->first && list->first->extent.start == dataOffset &&
                                 list->first->extent.length == dataSize));
}

template <typename Transfer>
int iTVVolume::transfer(uint64_t startSector, uint64_t count, Transfer run) {
    if (direct()) return run(startSector, 0, count) != TV_OK ? 1 : 0;

    if (!channel) return 1;
    const int64_t size = channel->getSize();
    if (size < 0) return 1;
    TVExtentBoundaries bounds{};
    if (!TVValidateExtentMap(this, uint64_t(size), &bounds)) return 1;
    const uint64_t sectors = bounds.logicalSize / kSectorBytes;
    // Subtracting instead of adding keeps the range check from wrapping. The limit on count
    // protects the byte products below: with 512-byte sectors, 2^55 sectors would be 2^64 bytes.
    if (startSector > sectors || count > sectors - startSector || count >= (uint64_t(1) << 55)) return 1;

    // With extents of 2 and 6 sectors, a request for 4 sectors from sector 1 runs as 1 sector at
    // buffer offset 0, then 3 sectors from sector 2 at an offset of one sector's bytes. A failing
    // piece ends the transfer, and the pieces before it stay done.
    for (uint64_t done = 0; done < count;) {
        const uint64_t position = (startSector + done) * kSectorBytes;
        const uint64_t* end = bounds.ends;
        while (end < bounds.ends + bounds.count && *end <= position) ++end;
        if (end == bounds.ends + bounds.count) return 1;
        const uint64_t remaining = (count - done) * kSectorBytes;
        const uint64_t piece = *end - position < remaining ? *end - position : remaining;
        if (piece == 0 || piece % kSectorBytes != 0) return 1;
        if (run(startSector + done, done * kSectorBytes, piece / kSectorBytes) != TV_OK) return 1;
        done += piece / kSectorBytes;
    }
    return 0;
}

int iTVVolume::readSectors(uint64_t startSector, void* buffer, uint64_t count) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    return transfer(startSector, count, [&](uint64_t sector, uint64_t offset, uint64_t n) {
        return TVReadVolumeSectors(this, sector, bytes + offset, n);
    });
}

bool iTVVolume::servesBesideLocks(uint64_t startSector, uint64_t count) const {
    const uint64_t sectors = dataSize / kSectorBytes;
    return readOnly && direct() && startSector <= sectors && count <= sectors - startSector;
}

int iTVVolume::readSectorsUnlocked(uint64_t startSector, void* buffer, uint64_t count) const {
    if (!servesBesideLocks(startSector, count)) return 1;
    return TVReadVolumeSectorsUnlocked(this, startSector, buffer, count) != TV_OK ? 1 : 0;
}

void iTVVolume::adviseSectors(uint64_t startSector, uint64_t count) {
    if (servesBesideLocks(startSector, count)) TVAdviseVolumeSectors(this, startSector, count);
}

int iTVVolume::writeSectors(uint64_t startSector, const void* buffer, uint64_t count) {
    if (readOnly) return 1;
    // A container cut short of its data area is only ever read, whoever opened it.
    const int64_t size = channel ? channel->getSize() : -1;
    // Without a channel the size is -1 and the write is refused. The comparison with dataOffset
    // comes first so that the subtraction cannot wrap.
    if (size < 0 || uint64_t(size) < dataOffset || uint64_t(size) - dataOffset < dataSize) return 1;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    return transfer(startSector, count, [&](uint64_t sector, uint64_t offset, uint64_t n) {
        return TVWriteVolumeSectors(this, sector, bytes + offset, n);
    });
}

int iTVVolume::flush() { return TVFlushVolume(this) == TV_OK ? 0 : 1; }

uint64_t iTVVolume::getSectorCount() { return TVGetVolumeSectorCount(this); }

uint32_t iTVVolume::getSectorSize() { return kSectorBytes; }
