/*
 * Validates one journal restart page and extracts its page size, version and clean state. The
 * checks run in the order of their dependence: header and sizes, the position of the update
 * sequence array, the sector ends, and then the restart area in a repaired copy. Each offset is
 * bounded before it is used for reading, so steps cannot be swapped freely. Any mismatch gives no
 * summary.
 */
#include "engine/interface/ntfs/ntfs_restart_page.h"

#include <cstring>
#include <vector>

#include "engine/crypto/base/byte_order.h"

namespace tessarine::ntfs {
namespace {

constexpr size_t kSector = 512;
constexpr uint16_t kNoClient = 0xFFFF;
constexpr uint16_t kVolumeCleanFlag = 0x0002;
constexpr uint32_t kClientRecordBytes = 160;
constexpr uint32_t kRestartAreaHeader = 48;

bool isPageSize(uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

}  // namespace

std::optional<RestartPageSummary> parseRestartPage(const uint8_t* page, size_t available) {
    // The 512 bytes guaranteed here cover the header fields read below, before the page size is
    // known.
    if (!page || available < kSector || std::memcmp(page, "RSTR", 4) != 0) return std::nullopt;

    const uint32_t pageSize = load_le32(page + 16);
    const uint32_t logPageSize = load_le32(page + 20);
    if (!isPageSize(pageSize) || !isPageSize(logPageSize) || available < pageSize) return std::nullopt;

    const uint32_t usaOffset = load_le16(page + 4);
    const uint32_t usaCount = load_le16(page + 6);
    if (usaOffset % 2 != 0 || usaOffset < 30 || usaOffset > 509) return std::nullopt;
    const uint32_t sectors = pageSize / kSector;
    // One sequence number plus one saved word per sector: a 4096-byte page has 8 sectors and needs
    // a count of 9.
    if (usaCount != sectors + 1) return std::nullopt;

    const uint32_t areaOffset = load_le16(page + 24);
    // The array must end before the first sector's own check word at 510, and the area must start
    // after the array. With offset 30 and count 9 the array ends at 48, so 48 is the first area
    // offset allowed.
    if (areaOffset % 8 != 0 || (510 - usaOffset) / 2 < usaCount || areaOffset < usaOffset + 2 * usaCount ||
        areaOffset >= 479 || areaOffset + kRestartAreaHeader > pageSize)
        return std::nullopt;

    const uint16_t sequence = load_le16(page + usaOffset);
    for (uint32_t k = 0; k < sectors; ++k) {
        // Each sector ends in the sequence number; a different value shows that the sectors were
        // not written together.
        if (load_le16(page + (k + 1) * kSector - 2) != sequence) return std::nullopt;
    }

    std::vector<uint8_t> copy(page, page + pageSize);
    for (uint32_t k = 0; k < sectors; ++k) {
        // Puts back the two bytes that the sequence number displaced. This works on a copy because
        // the input is const, and the restart area is read only from the repaired bytes.
        std::memcpy(copy.data() + (k + 1) * kSector - 2, page + usaOffset + 2 * (k + 1), 2);
    }

    const uint8_t* area = copy.data() + areaOffset;
    const uint32_t clients = load_le16(area + 8);
    const uint16_t freeList = load_le16(area + 10);
    const uint16_t inUseList = load_le16(area + 12);
    const uint32_t clientArrayOffset = load_le16(area + 22);
    const uint32_t areaLength = load_le16(area + 20);
    if (clients < 1 || clients > 128) return std::nullopt;
    if ((freeList != kNoClient && freeList >= clients) || (inUseList != kNoClient && inUseList >= clients))
        return std::nullopt;
    // The length must reach the client array, otherwise the subtraction below would wrap. With the
    // array at 48, one client needs a length of at least 208.
    if (clientArrayOffset % 8 != 0 || clientArrayOffset < kRestartAreaHeader || areaLength < clientArrayOffset)
        return std::nullopt;
    if ((areaLength - clientArrayOffset) / kClientRecordBytes < clients) return std::nullopt;
    if (pageSize - areaOffset < areaLength || areaOffset + clientArrayOffset > 510) return std::nullopt;

    RestartPageSummary summary;
    summary.systemPageSize = pageSize;
    summary.majorVersion = load_le16(copy.data() + 28);
    summary.minorVersion = load_le16(copy.data() + 26);
    // Either sign is enough: no client in use, or the clean flag set.
    summary.clean = inUseList == kNoClient || (load_le16(area + 14) & kVolumeCleanFlag) != 0;
    return summary;
}

}  // namespace tessarine::ntfs
