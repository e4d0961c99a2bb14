/*
 * Lets libntfs-3g treat a partition inside a sector volume as a block device. Opening swaps the
 * device's private data from the volume to a NtfsDevicePrivate, and closing swaps it back, so
 * ND_Open decides how that pointer is read. Transfers end in runRead or runWrite, which take whole
 * sectors only and go through the sector cache; deviceReadAt and deviceWrite widen odd requests to
 * whole sectors in a bounce buffer. Writes set ND_Dirty, which makes the next deviceSync flush the
 * volume.
 */
#include "engine/fsdrivers/ntfs/ntfs_device.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "base/memory/secure_wipe.h"
#include "engine/crypto/base/byte_order.h"
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "engine/fsdrivers/ntfs/ntfs_partition_locator.h"
#include "engine/fsdrivers/ntfs/ntfs_sector_cache.h"

namespace {

constexpr int64_t kMaxTransfer = 0x80000000LL;  // one call moves at most 2 GiB

constexpr unsigned long bit(int state) { return 1UL << state; }
bool isSet(const ntfs_device* dev, int state) { return (dev->d_state & bit(state)) != 0; }

NtfsDevicePrivate* priv(ntfs_device* dev) { return static_cast<NtfsDevicePrivate*>(dev->d_private); }

// Positive volume codes are passed on as errno values; the rest become EIO, so errno is not left
// at zero or negative.
int volumeErrno(int code) { return code > 0 ? code : EIO; }

// A temporary buffer of decrypted sectors, wiped before release.
class BounceBuffer {
public:
    // Direct transfers pass a size of 0, for which calloc may or may not return null, so data() is
    // tested only when the buffer is needed.
    explicit BounceBuffer(int64_t size) : size_(size), data_(static_cast<uint8_t*>(std::calloc(1, size))) {}
    ~BounceBuffer() {
        if (!data_) return;
        secure_wipe(data_, size_);
        std::free(data_);
    }
    BounceBuffer(const BounceBuffer&) = delete;
    BounceBuffer& operator=(const BounceBuffer&) = delete;
    uint8_t* data() const { return data_; }

private:
    int64_t size_;
    uint8_t* data_;
};

// Whole device sectors at a partition byte offset; -1 with errno on failure.
int64_t runRead(NtfsDevicePrivate* p, void* buffer, int64_t length, int64_t offset) {
    const uint32_t volumeSectorSize = p->volume->getSectorSize();
    // Two sector sizes meet here: requests are aligned to the NTFS sector, which must itself be a
    // multiple of the volume's. With 4096 over 512 and a partition at 1048576, 4096 bytes at
    // offset 8192 become volume sectors 2064 to 2071.
    if (p->sectorSize == 0 || volumeSectorSize == 0 || offset < 0 || length < 0 || offset % p->sectorSize != 0 ||
        length % p->sectorSize != 0 || p->sectorSize % volumeSectorSize != 0) {
        errno = EINVAL;
        return -1;
    }
    if (length == 0) return 0;
    const uint64_t first = static_cast<uint64_t>(p->partitionStart + offset) / volumeSectorSize;
    const int rc = ntfs_cache_read(*p->volume, first, buffer, static_cast<uint64_t>(length) / volumeSectorSize);
    if (rc != 0) {
        errno = volumeErrno(rc);
        return -1;
    }
    return length;
}

int64_t runWrite(NtfsDevicePrivate* p, const void* buffer, int64_t length, int64_t offset) {
    const uint32_t volumeSectorSize = p->volume->getSectorSize();
    if (p->sectorSize == 0 || volumeSectorSize == 0 || offset < 0 || length < 0 || offset % p->sectorSize != 0 ||
        length % p->sectorSize != 0 || p->sectorSize % volumeSectorSize != 0) {
        errno = EINVAL;
        return -1;
    }
    // Writes stay inside the partition, so a wild offset cannot reach a neighbour.
    if (offset + length > p->partitionLength) {
        errno = ENOSPC;
        return -1;
    }
    if (length == 0) return 0;
    const uint64_t first = static_cast<uint64_t>(p->partitionStart + offset) / volumeSectorSize;
    const uint64_t count = static_cast<uint64_t>(length) / volumeSectorSize;
    const int rc = p->volume->writeSectors(first, buffer, count);
    if (rc != 0) {
        errno = volumeErrno(rc);
        return -1;
    }
    // The cache is updated only after the volume took the data, so it does not hold sectors whose
    // write failed.
    ntfs_cache_store(*p->volume, first, buffer, count, p->volume->readCachePriority);
    return length;
}

// A read made for the library that brought nothing is what a failed open is traced to.
int64_t noteRead(int64_t result, int64_t count) {
    // This must run before anything else touches errno, as the recorded error is taken from it.
    // Asking for zero bytes and getting none is not recorded.
    if (result < 0) {
        ntfs_failure_record(kNtfsFailureRead, kNtfsStageReadError, errno, 0, 0, 0, 0);
    } else if (result == 0 && count > 0) {
        ntfs_failure_record(kNtfsFailureRead, kNtfsStageReadShort, 0, 0, 0, 0, 0);
    }
    return result;
}

// The byte offset inside the first sector and the whole-sector length of a
// transfer at `position`; `count` shrinks when the transfer hits the 2 GiB cap.
void transferShape(const NtfsDevicePrivate* p, int64_t& count, int64_t& ofs, int64_t& total) {
    // At position 1000 with 512-byte sectors, 100 bytes give ofs 488 and total 1024, since the
    // range touches two sectors. Beyond the cap, count loses as much as total does, so the caller
    // sees a short transfer.
    ofs = p->position % p->sectorSize;
    total = (ofs + count + p->sectorSize - 1) / p->sectorSize * p->sectorSize;
    if (total > kMaxTransfer) {
        count -= total - kMaxTransfer;
        total = kMaxTransfer;
    }
}

// The address counts as well as the range: a buffer that does not start on a sector multiple in
// memory goes through the bounce buffer.
bool aligned(const void* buffer, int64_t ofs, int64_t count, uint32_t sectorSize) {
    return reinterpret_cast<uintptr_t>(buffer) % sectorSize == 0 && ofs == 0 && count % sectorSize == 0;
}

int deviceOpen(ntfs_device* dev, int flags) {
    if (isSet(dev, ND_Open)) {
        errno = EBUSY;
        return -1;
    }
    // Until the open succeeds d_private stays the volume, so a failed open leaves the device ready
    // for another try.
    auto* volume = static_cast<iVolume*>(dev->d_private);
    NtfsPartition partition{};
    if (!volume || !ntfs_locate_partition(*volume, partition)) {
        errno = EINVAL;
        return -1;
    }
    auto* p =
        new (std::nothrow) NtfsDevicePrivate{volume, 0, partition.start, partition.length, partition.bytesPerSector};
    if (!p) {
        errno = ENOMEM;
        return -1;
    }
    dev->d_private = p;
    // Access is read-only unless O_RDWR was asked for; the write paths check this bit, not the
    // flags.
    if ((flags & O_RDWR) == 0) dev->d_state |= bit(ND_ReadOnly);
    dev->d_state &= ~bit(ND_Dirty);
    dev->d_state |= bit(ND_Open);
    return 0;
}

int deviceClose(ntfs_device* dev) {
    if (!isSet(dev, ND_Open)) {
        errno = EBADF;
        return -1;
    }
    NtfsDevicePrivate* p = priv(dev);
    // The volume goes back before the state is deleted, as the state holds the pointer to it.
    dev->d_private = p->volume;
    delete p;
    dev->d_state &= ~bit(ND_Open);
    return 0;
}

s64 deviceSeek(ntfs_device* dev, s64 offset, int whence) {
    NtfsDevicePrivate* p = priv(dev);
    int64_t target;
    switch (whence) {
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = p->position + offset;
            break;
        case SEEK_END:
            if (p->partitionLength == -1) {
                errno = EOPNOTSUPP;
                return -1;
            }
            target = p->partitionLength + offset;
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    // A target equal to the partition length is allowed: it is the position just past the last
    // byte.
    if (target < 0 || target > p->partitionLength) {
        errno = EINVAL;
        return -1;
    }
    p->position = target;
    return target;
}

s64 deviceReadAt(NtfsDevicePrivate* p, void* buffer, s64 count) {
    if (count < 0 || p->sectorSize == 0) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) return 0;
    int64_t ofs;
    int64_t total;
    transferShape(p, count, ofs, total);
    const int64_t runStart = p->position - ofs;
    const bool direct = aligned(buffer, ofs, count, p->sectorSize);
    // An unaligned read fetches whole sectors here and copies out only the part asked for.
    BounceBuffer bounce(direct ? 0 : total);
    if (!direct && !bounce.data()) {
        errno = ENOMEM;
        return -1;
    }
    uint8_t* target = direct ? static_cast<uint8_t*>(buffer) : bounce.data();
    const int64_t got = runRead(p, target, total, runStart);
    if (got < 0) return -1;
    // A read that starts at the partition's first sector brings in the boot sector, whose
    // bytes-per-sector field lies at offset 11. Later transfers are then aligned to that size;
    // position is kept in bytes and needs no change.
    if (runStart == 0) {
        const uint32_t bytesPerSector = load_le16(target + 11);
        // Only a size the device can address replaces the current one.
        if (bytesPerSector >= p->volume->getSectorSize() && bytesPerSector <= 4096 &&
            (bytesPerSector & (bytesPerSector - 1)) == 0) {
            p->sectorSize = bytesPerSector;
        }
    }
    // The bytes in front of the request do not count: of 1024 bytes read with ofs 488, 536 are
    // usable, and a request for 100 gets 100.
    const int64_t bytes = got < ofs ? 0 : std::min(got - ofs, count);
    p->position += bytes;
    if (!direct) memcpy(buffer, target + ofs, bytes);
    return bytes;
}

s64 deviceRead(ntfs_device* dev, void* buffer, s64 count) {
    return noteRead(deviceReadAt(priv(dev), buffer, count), count);
}

s64 deviceWrite(ntfs_device* dev, const void* buffer, s64 count) {
    NtfsDevicePrivate* p = priv(dev);
    if (count < 0 || p->sectorSize == 0) {
        errno = EINVAL;
        return -1;
    }
    int64_t ofs;
    int64_t total;
    transferShape(p, count, ofs, total);
    if (isSet(dev, ND_ReadOnly)) {
        errno = EROFS;
        return -1;
    }
    if (count == 0) return 0;
    // The flag is set before the write is tried, so that a write that fails partway is still
    // followed by a flush at the next sync.
    dev->d_state |= bit(ND_Dirty);
    const int64_t runStart = p->position - ofs;
    const bool direct = aligned(buffer, ofs, count, p->sectorSize);
    BounceBuffer bounce(direct ? 0 : total);
    if (!direct) {
        if (!bounce.data()) {
            errno = ENOMEM;
            return -1;
        }
        // Sectors covered only in part are read first, so their other bytes survive the write.
        // With 512-byte sectors, 100 bytes at 1000 need both the first and the last sector; 50
        // bytes at 100 lie in one sector, which needFirst already loads; 100 bytes at 512 need
        // only needLast.
        const bool partialEnd = (p->position + count) % p->sectorSize != 0;
        const bool needFirst = ofs != 0;
        const bool needLast = partialEnd && (total > p->sectorSize || ofs == 0);
        errno = 0;
        if ((needFirst && runRead(p, bounce.data(), p->sectorSize, runStart) != p->sectorSize) ||
            (needLast && runRead(p, bounce.data() + total - p->sectorSize, p->sectorSize,
                                 runStart + total - p->sectorSize) != p->sectorSize)) {
            if (errno == 0) errno = EIO;
            return -1;
        }
        memcpy(bounce.data() + ofs, buffer, count);
    }
    const int64_t written = runWrite(p, direct ? buffer : bounce.data(), total, runStart);
    if (written < 0) return -1;
    const int64_t bytes = written < ofs ? 0 : std::min(written - ofs, count);
    p->position += bytes;
    return bytes;
}

bool sectorAligned(const NtfsDevicePrivate* p, s64 count, s64 offset) {
    return p->sectorSize != 0 && offset % p->sectorSize == 0 && count % p->sectorSize == 0;
}

s64 devicePread(ntfs_device* dev, void* buffer, s64 count, s64 offset) {
    NtfsDevicePrivate* p = priv(dev);
    // Aligned requests go straight to the volume and neither use nor move the device position. The
    // others seek first and leave the position behind the bytes read.
    if (sectorAligned(p, count, offset))
        return noteRead(runRead(p, buffer, std::min<s64>(count, kMaxTransfer), offset), count);
    // An offset the seek refuses is answered with 0 bytes and is recorded as a short read when
    // count is above zero.
    if (deviceSeek(dev, offset, SEEK_SET) < 0) return noteRead(0, count);
    return noteRead(deviceReadAt(p, buffer, count), count);
}

s64 devicePwrite(ntfs_device* dev, const void* buffer, s64 count, s64 offset) {
    NtfsDevicePrivate* p = priv(dev);
    if (sectorAligned(p, count, offset)) {
        // runWrite checks neither the read-only bit nor sets the dirty one, so this shortcut has
        // to do both itself.
        if (isSet(dev, ND_ReadOnly)) {
            errno = EROFS;
            return -1;
        }
        if (count == 0) return 0;
        dev->d_state |= bit(ND_Dirty);
        return runWrite(p, buffer, std::min<s64>(count, kMaxTransfer), offset);
    }
    if (deviceSeek(dev, offset, SEEK_SET) < 0) return 0;
    return deviceWrite(dev, buffer, count);
}

int deviceSync(ntfs_device* dev) {
    if (!isSet(dev, ND_Dirty) || isSet(dev, ND_ReadOnly)) return 0;
    const int rc = priv(dev)->volume->flush();
    if (rc != 0) {
        errno = volumeErrno(rc);
        return -1;
    }
    // The flag is cleared only after a successful flush, so a failed sync is tried again on the
    // next call.
    dev->d_state &= ~bit(ND_Dirty);
    return 0;
}

int deviceStat(ntfs_device* dev, struct stat* record) {
    // Only the mode and the size are filled in; the other fields read as zero.
    memset(record, 0, sizeof *record);
    record->st_mode = S_IFBLK;
    record->st_size = priv(dev)->partitionLength;
    return 0;
}

int deviceIoctl(ntfs_device*, unsigned long request, void* argument) {
    if (request != kNtfsDeviceRequest) {
        errno = EOPNOTSUPP;
        return -1;
    }
    auto* record = static_cast<NtfsDeviceRequest*>(argument);
    if (!record || record->subRequest != kNtfsSetReadCachePriority || !record->volume) return -1;
    // The volume comes from the request, not from the device. runWrite passes this priority on
    // when it stores written sectors in the cache.
    record->volume->readCachePriority = record->value;
    return 0;
}

}  // namespace

// The initialisers are positional, so their order must follow the members of the library's
// structure.
ntfs_device_operations ntfs_volume_device_operations = {
    deviceOpen,  deviceClose,  deviceSeek, deviceRead, deviceWrite,
    devicePread, devicePwrite, deviceSync, deviceStat, deviceIoctl,
};

iVolume* ntfs_device_volume(const ntfs_device* device) {
    if (!device) return nullptr;
    // The private data is the bare volume while the device is closed, and casting it to the open
    // state would read the wrong object.
    if (isSet(device, ND_Open)) return static_cast<const NtfsDevicePrivate*>(device->d_private)->volume;
    return static_cast<iVolume*>(device->d_private);
}

std::optional<iFileObject::DataRun> ntfs_device_data_run(const ntfs_device* device, int64_t offset, uint32_t length) {
    if (!device || !isSet(device, ND_Open) || offset < 0 || length == 0) return std::nullopt;
    const auto* p = static_cast<const NtfsDevicePrivate*>(device->d_private);
    const uint32_t sectorSize = p->volume->getSectorSize();
    // Subtracting the length instead of adding it to the offset avoids overflow; a length larger
    // than the partition makes the right side negative, and the range is refused.
    if (sectorSize == 0 || p->partitionLength < 0 || offset > p->partitionLength - int64_t{length}) return std::nullopt;
    const auto at = static_cast<uint64_t>(p->partitionStart + offset);
    iFileObject::DataRun run;
    run.volume = p->volume;
    run.sector = at / sectorSize;
    run.offset = static_cast<uint32_t>(at % sectorSize);
    // The count takes in both partly used ends. With the partition at 1048576, 100 bytes at offset
    // 1000 start in 512-byte sector 2049 at offset 488 and span (488 + 100 + 511) / 512 = 2
    // sectors.
    run.sectors = (run.offset + uint64_t{length} + sectorSize - 1) / sectorSize;
    return run;
}
