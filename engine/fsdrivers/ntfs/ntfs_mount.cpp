/*
 * Mounts and unmounts an NTFS volume, with checks of its own around the library's mount. A mount
 * first opens the raw device, inspects the boot sector and loads the runlists and bitmap of $MFT,
 * then closes the device and lets the library mount it. The findings are kept per volume, keyed by
 * the iVolume pointer, until a failed mount or an unmount drops them. Error and unsupported counts
 * are shared by all volumes and decide whether the dirty flag may be cleared. Most damage found on
 * the raw device is only counted, and the library has the last word.
 */
#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "engine/crypto/base/byte_order.h"
#include "engine/crypto/base/engine_log.h"
#include "engine/fsdrivers/ntfs/ntfs_check.h"
#include "engine/fsdrivers/ntfs/ntfs_check_state.h"
#include "engine/fsdrivers/ntfs/ntfs_device.h"
#include "engine/fsdrivers/ntfs/ntfs_journal_check.h"
#include "engine/fsdrivers/ntfs/ntfs_log_hooks.h"

namespace {

constexpr uint32_t kFileRecordBytes = 1024;
constexpr uint32_t kAttributeEnd = 0xFFFFFFFF;
constexpr uint32_t kMinAttributeLength = 24;
constexpr int64_t kBootSectorRecord = 9;
constexpr ntfs_mount_flags kReadOnlyMountFlags =
    static_cast<ntfs_mount_flags>(NTFS_MNT_RDONLY | NTFS_MNT_FORENSIC | NTFS_MNT_IGNORE_HIBERFILE);

void countError() { ++ntfs_check_state().errors; }

// The boot sector's fields are reported, never fatal.
void checkBootSector(const uint8_t* boot) {
    const bool jumpOk = boot[0] == 0xEB && (boot[1] == 0x52 || boot[1] == 0x5B) && boot[2] == 0x90;
    if (!jumpOk) {
        countError();
        ntfs_log_error("Boot sector: Bad jump.\n");
    }
    if (memcmp(boot + 3, "NTFS    ", 8) != 0) {
        countError();
        ntfs_log_error("Boot sector: Bad NTFS magic.\n");
    }
    const uint32_t bytesPerSector = load_le16(boot + 11);
    // Zero needs its own test, as 0 % 512 is 0 and would pass the next one; 520 leaves 8 and is
    // reported there.
    if (bytesPerSector == 0) {
        countError();
        ntfs_log_error("Boot sector: Bytes per sector is 0.\n");
    } else if (bytesPerSector % 512 != 0) {
        countError();
        ntfs_log_error("Boot sector: Bytes per sector is not a multiple of 512.\n");
    }
}

// Decodes the runlist of the first attribute of `type` in the raw file record
// at `offset`; none when the record does not hold one.
runlist_element* load_runlist(ntfs_volume* rawVol, s64 offset, uint32_t type) {
    uint8_t buf[kFileRecordBytes];
    const auto off = static_cast<long long>(offset);
    if (ntfs_pread(rawVol->dev, offset, kFileRecordBytes, buf) != kFileRecordBytes) {
        countError();
        ntfs_log_error("Failed to read file record at offset %lld (0x%llx).\n", off, off);
        return nullptr;
    }
    // Mapping pairs may cross a sector end, where the update sequence hides the real bytes.
    if (load_le32(buf) == 0x454C4946) {
        ntfs_mst_post_read_fixup_warn(reinterpret_cast<NTFS_RECORD*>(buf), kFileRecordBytes, FALSE);
    }
    uint32_t pos = load_le16(buf + 20);
    // Only reported: the walk still starts at this offset, and the bounds in the loop keep it
    // inside buf.
    if (pos < 42) {
        countError();
        ntfs_log_error("First attribute must be after the header (%u).\n", pos);
    }
    // Steps from attribute to attribute by their lengths: one at 56 with length 96 leads to 152.
    // Each step is at least 24 bytes, so the walk must end within the 1024-byte buffer.
    for (;;) {
        // The type takes four bytes, so 1020 is the last offset where it fits.
        if (pos > 1020) {
            countError();
            ntfs_log_error("file record corrupted at offset %lld (0x%llx).\n", off, off);
            return nullptr;
        }
        const uint32_t attrType = load_le32(buf + pos);
        if (attrType == kAttributeEnd) {
            countError();
            ntfs_log_error("Attribute 0x%x not found in file record at offset %lld (0x%llx).\n", type, off, off);
            return nullptr;
        }
        // Type and length together take eight bytes. This comes after the end marker test because
        // the marker has no length and may stand at 1020.
        if (pos > 1016) {
            countError();
            ntfs_log_error("Attribute 0x%x is not AT_END, yet no room for the length field.\n", attrType);
            return nullptr;
        }
        const uint32_t length = load_le32(buf + pos + 4);
        // Added in 64 bits: with pos 56, a length of 0xFFFFFFF0 would wrap to 40 in 32 bits and
        // pass. An attribute ending exactly at 1024 is refused too, as it leaves no room for an
        // end marker.
        if (uint64_t{pos} + length >= kFileRecordBytes) {
            countError();
            ntfs_log_error("Attribute (0x%x) is larger than FILE record at offset %lld (0x%llx).\n", attrType, off,
                           off);
            return nullptr;
        }
        // A length that cannot step to the next record ends the walk instead of looping.
        if (length < kMinAttributeLength || length % 8 != 0) {
            countError();
            ntfs_log_error("file record corrupted at offset %lld (0x%llx).\n", off, off);
            return nullptr;
        }
        if (attrType == type) {
            const auto* attr = reinterpret_cast<const ATTR_RECORD*>(buf + pos);
            // Only a non-resident attribute has mapping pairs. Its header takes 64 bytes, and the
            // pairs must start inside the attribute before the library may decode them.
            if (!attr->non_resident || length < 64 || le16_to_cpu(attr->mapping_pairs_offset) >= length) {
                countError();
                ntfs_log_error("file record corrupted at offset %lld (0x%llx).\n", off, off);
                return nullptr;
            }
            // The library allocates the list and the caller owns it; null when the pairs cannot be
            // decoded.
            return ntfs_mapping_pairs_decompress(rawVol, attr, nullptr);
        }
        pos += length;
    }
}

// Loads a runlist from $MFT, falling back to $MFTMirr.
runlist_element* loadWithMirror(ntfs_volume* rawVol, uint32_t type, const char* mftFailed, const char* mirrorFailed) {
    // Byte offsets of the first record in each table, record 0, which describes $MFT itself.
    const s64 mft = ntfs_cluster_bytes(rawVol, rawVol->mft_lcn);
    const s64 mirror = ntfs_cluster_bytes(rawVol, rawVol->mftmirr_lcn);
    runlist_element* rl = load_runlist(rawVol, mft, type);
    if (rl) return rl;
    // This count stays even when the mirror then succeeds, so a volume that needed its mirror is
    // not taken as free of errors.
    countError();
    ntfs_log_error("%s", mftFailed);
    rl = load_runlist(rawVol, mirror, type);
    if (rl) return rl;
    countError();
    ntfs_log_error("%s", mirrorFailed);
    return nullptr;
}

// Reads the MFT bitmap through its runlist; false when it cannot be loaded.
bool loadMftBitmap(ntfs_volume* rawVol, NtfsVolumeCheck& state) {
    const runlist_element* last = nullptr;
    // A zero length ends the runlist, so `last` becomes the final real run and gives the bitmap's
    // size in clusters.
    for (const runlist_element* rl = state.bitmapRunlist; rl && rl->length != 0; ++rl) {
        ntfs_log_verbose("vcn: %lld, length: %lld.\n", static_cast<long long>(rl->vcn),
                         static_cast<long long>(rl->length));
        last = rl;
    }
    if (!last) return false;
    s64 end = last->vcn;
    // A negative vcn skips the addition and is refused by the next test. A last run at vcn 0 with
    // length 2 gives 2, or 8192 bytes with 4096-byte clusters.
    if (end >= 0 && __builtin_add_overflow(last->vcn, last->length, &end)) return false;
    if (end <= 0) return false;
    s64 bytes = 0;
    if (__builtin_mul_overflow(end, static_cast<s64>(rawVol->cluster_size), &bytes)) return false;
    // No volume holds more records than its size allows; a larger bitmap is hostile.
    const s64 volumeBytes = ntfs_cluster_bytes(rawVol, rawVol->nr_clusters);
    // One bit per possible record, plus a cluster for rounding: a 1 GiB volume with 1024-byte
    // records and 4096-byte clusters allows 131072 + 4096 bytes.
    const s64 mostBytes = volumeBytes / rawVol->mft_record_size / 8 + rawVol->cluster_size;
    if (bytes > 0xFFFFFFFFLL || bytes > mostBytes) return false;
    auto* bitmap = static_cast<uint8_t*>(std::calloc(1, bytes));
    if (!bitmap) return false;
    if (ntfs_rl_pread(rawVol, state.bitmapRunlist, 0, bytes, bitmap) != bytes) {
        std::free(bitmap);
        return false;
    }
    state.mftBitmap = bitmap;
    // Counts the bits of whole clusters, so it can exceed the number of records the MFT really
    // has.
    state.bitmapRecords = bytes * 8;
    return true;
}

// Releases what the check owns and resets it to empty, so it can be filled or freed again without
// touching old pointers.
void freeVolumeCheck(NtfsVolumeCheck& check) {
    std::free(check.mftRunlist);
    std::free(check.bitmapRunlist);
    std::free(check.mftBitmap);
    check = NtfsVolumeCheck{};
}

// References to the map's elements survive later insertions, so one stays valid until its own
// entry is erased.
std::unordered_map<const void*, NtfsVolumeCheck>& volumeChecks() {
    static std::unordered_map<const void*, NtfsVolumeCheck> checks;
    return checks;
}

// The preliminary checks on the raw device: kNtfsMounted to go on, else the mount's result.
NtfsMountResult checkRawDevice(ntfs_device* dev) {
    NtfsCheckState& state = ntfs_check_state();
    state.currentRecord = kBootSectorRecord;
    uint8_t boot[NTFS_BLOCK_SIZE];
    if (ntfs_pread(dev, 0, sizeof boot, boot) != static_cast<s64>(sizeof boot)) {
        countError();
        ntfs_log_error("Failed to read boot sector.\n");
        return kNtfsBootSectorUnreadable;
    }
    checkBootSector(boot);
    // libntfs-3g divides by the MFT record size this octet gives; zero would end the process.
    if (boot[0x40] == 0) {
        countError();
        ntfs_log_error("Boot sector: Clusters per MFT record is 0.\n");
        return kNtfsMountRefused;
    }
    // A zeroed scratch volume that is never mounted: it carries only the device and the geometry
    // parsed from the boot sector, which is what the raw reads need.
    auto* rawVol = static_cast<ntfs_volume*>(std::calloc(1, sizeof(ntfs_volume)));
    // Not fatal: the raw checks are skipped and the library's mount decides.
    if (!rawVol) return kNtfsMounted;
    rawVol->dev = dev;
    if (ntfs_boot_sector_parse(rawVol, reinterpret_cast<const NTFS_BOOT_SECTOR*>(boot)) != 0) {
        countError();  // nothing below can be located
        std::free(rawVol);
        return kNtfsMounted;
    }
    ntfs_log_verbose("Boot sector verification complete. Proceeding to $MFT");

    state.currentRecord = 0;
    // The key comes from the device, so its private data must be set before this runs. Results
    // left by an earlier mount of the same volume are freed before being replaced.
    NtfsVolumeCheck& check = ntfs_volume_check(ntfs_device_volume(dev));
    freeVolumeCheck(check);
    check.mftRunlist = loadWithMirror(rawVol, AT_DATA, "Loading $MFT runlist failed. Trying $MFTMirr.\n",
                                      "Loading $MFTMirr runlist failed too. Aborting.\n");
    if (check.mftRunlist) {
        check.bitmapRunlist =
            loadWithMirror(rawVol, AT_BITMAP, "Loading $MFT/Bitmap runlist failed. Trying $MFTMirr.\n",
                           "Loading $MFTMirr/Bitmap runlist failed too. Aborting.\n");
        if (check.bitmapRunlist && !loadMftBitmap(rawVol, check)) {
            ntfs_log_error("Could not load $MFT/Bitmap.\n");
        }
    }
    std::free(rawVol);
    return kNtfsMounted;
}

}  // namespace

NtfsCheckState& ntfs_check_state() {
    static NtfsCheckState state;
    return state;
}

// Creates an empty entry on first use, so the result can be read before any check has run.
NtfsVolumeCheck& ntfs_volume_check(const void* source) { return volumeChecks()[source]; }

void ntfs_volume_check_forget(const void* source) {
    // Uses find rather than the index operator, which would add an entry; an unknown or null
    // source does nothing.
    auto found = volumeChecks().find(source);
    if (found == volumeChecks().end()) return;
    freeVolumeCheck(found->second);
    volumeChecks().erase(found);
}

NtfsCheckCounters ntfs_check_counters() { return {ntfs_check_state().errors, ntfs_check_state().unsupported}; }

void setVolumeReadCachePriority(ntfs_device* dev, iVolume* volume, uint32_t priority) {
    // The volume travels in the request because the first call is made while the device's private
    // data is still null.
    NtfsDeviceRequest request{kNtfsSetReadCachePriority, priority, volume};
    const int rc = dev->d_ops->ioctl(dev, kNtfsDeviceRequest, &request);
    if (rc != 0) {
        countError();
        ntfs_log_error("Assertion! Error %d in setVolumeReadCachePriority(%d).\n", rc, static_cast<int>(priority));
    }
}

void reset_dirty(ntfs_volume* vol) {
    ntfs_log_verbose("Resetting dirty flag.\n");
    // Clears one bit and keeps the others: flags 0x0005 become 0x0004.
    if (ntfs_volume_write_flags(vol, vol->flags & ~VOLUME_IS_DIRTY) != 0) {
        ntfs_log_error("Error setting volume flags.\n");
    }
}

int32_t _mountFS(ntfs_volume** out, iVolume* volume, uint8_t readOnly) {
    ntfs_install_recording_log_handler();
    ntfs_log_verbose("Begin");
    // Cleared first, so the caller holds null after every refusal.
    if (out) *out = nullptr;
    if (!out || !volume) return kNtfsDeviceUnavailable;
    ntfs_device* dev = ntfs_device_alloc("0:", 0, &ntfs_volume_device_operations, nullptr);
    if (!dev) return kNtfsDeviceUnavailable;
    setVolumeReadCachePriority(dev, volume, 2);
    dev->d_private = volume;
    if (dev->d_ops->open(dev, O_RDWR) != 0) {
        // EINVAL: the volume holds no NTFS partition, the expected end of a probe.
        if (errno == EINVAL)
            ENGINE_LOG_DEBUG("Error opening partition device: %s", strerror(errno));
        else
            ntfs_log_perror("Error opening partition device");
        ntfs_device_free(dev);
        return kNtfsDeviceUnavailable;
    }
    const NtfsMountResult raw = checkRawDevice(dev);
    if (raw != kNtfsMounted) {
        ntfs_volume_check_forget(volume);
        dev->d_ops->close(dev);
        ntfs_device_free(dev);
        return raw;
    }
    setVolumeReadCachePriority(dev, volume, 1);
    // The library opens the device itself when it mounts, so the raw phase must end with a close.
    if (dev->d_ops->close(dev) != 0) ntfs_log_perror("Failed to close the device.");

    ntfs_mount_flags flags = NTFS_MNT_RECOVER;
    // Only the lowest bit counts: 1 and 3 mount read-only, 2 does not.
    if (readOnly & 1) {
        ntfs_log_warning("Volume is write protected.\n");
        flags = kReadOnlyMountFlags;
    } else {
        dev->d_state &= ~(1UL << ND_ReadOnly);
    }
    ntfs_volume* vol = ntfs_device_mount(dev, flags);
    if (!vol) {
        // Saved before the cleanup, which may change errno, and restored for the caller.
        const int error = errno;
        ntfs_volume_check_forget(volume);
        setVolumeReadCachePriority(dev, volume, 0);
        ntfs_device_free(dev);
        // Runs after this device is freed, since it mounts the same volume through a device of its
        // own. A read-only mount is not retried.
        if (error == EPERM && !(readOnly & 1)) ntfs_classify_journal_refusal(volume);
        errno = error;
        return kNtfsMountRefused;
    }
    NtfsCheckState& state = ntfs_check_state();
    ntfs_log_warning("Unsupported: replay_log()\n");
    ++state.unsupported;
    if (vol->flags & VOLUME_IS_DIRTY) ntfs_log_warning("Volume is dirty.\n");
    check_volume(vol);
    if (state.errors != 0) ntfs_log_info("Errors found.\n");
    if (state.unsupported != 0) ntfs_log_info("Unsupported cases found.\n");
    if (state.errors == 0 && state.unsupported == 0) reset_dirty(vol);
    *out = vol;
    setVolumeReadCachePriority(vol->dev, volume, 0);
    return kNtfsMounted;
}

int32_t _unMountFS(ntfs_volume* vol) {
    if (!vol) return -1;
    check_volume(vol);
    if (ntfs_check_state().errors != 0) ntfs_log_info("Errors found.\n");
    // Read now, because unmounting frees the device along with the volume.
    const void* source = vol->dev ? ntfs_device_volume(vol->dev) : nullptr;
    ntfs_umount(vol, FALSE);
    ntfs_volume_check_forget(source);
    return 0;
}
