#pragma once

// Answers from the disk inventory adapter's records: whether a device is the
// expected image, which file system a device carries and which devices of an
// image may hold a volume. Pure functions; refusals are POSIX PlatformErrors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disks/disk_inventory_adapter.h"

namespace tessarine::TVCNativeDiskInventory {

struct FileSystem {
    std::string type;  // as the record spells it
    std::optional<std::string> uuid;
    std::optional<std::string> mountPoint;

    friend bool operator==(const FileSystem&, const FileSystem&) = default;
};

// The file system of one device (/dev/loopN or /dev/loopNpM), none when it
// carries none. ESTALE for facts of anything else or a volume without its
// UUID (NTFS may have none), ENOTSUP for a type not accepted here, EBUSY for
// a mounted device unless allowMounted.
std::optional<FileSystem> fileSystem(const DiskFacts& facts, std::string_view device, bool allowMounted);

// Throws unless the facts are of the whole, unmounted disk image /dev/loopN
// of exactly `length` bytes (1 to 2^63 - 1) with the expected writability:
// ESTALE for a mismatch, EROFS for the writability, EBUSY for a mounted
// image.
void validateSourceImage(const DiskFacts& facts, std::string_view device, uint64_t length, bool writable);

// The devices of the whole disk image /dev/loopN that may hold a mountable
// volume, from the listing of every whole disk: the disk itself and its
// partitions loopNpM (except EFI ones); sorted as texts, without duplicates.
// EINVAL for an image listed twice or not at all and for a partition of
// another name; EAGAIN when `requireCompleteAPFS` and it has an APFS
// partition, whose container this platform never lists.
std::vector<std::string> candidates(const std::vector<DiskFacts>& disks, std::string_view device,
                                    bool requireCompleteAPFS);

}  // namespace tessarine::TVCNativeDiskInventory
