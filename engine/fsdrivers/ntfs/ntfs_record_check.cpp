#include <algorithm>
#include <cstdlib>

#include "engine/crypto/base/byte_order.h"
#include "engine/fsdrivers/ntfs/ntfs_check.h"
#include "engine/fsdrivers/ntfs/ntfs_check_state.h"
#include "engine/fsdrivers/ntfs/ntfs_device.h"

namespace {

constexpr uint32_t kFileMagic = 0x454C4946;  // "FILE"
constexpr uint32_t kCheckedAttributeEnd = 0xFFFFFFFF;
constexpr uint32_t kStandardInformation = 0x10;
constexpr uint32_t kFileNameType = 0x30;
constexpr uint32_t kCheckedMinAttributeLength = 24;

// Counts a failed check; the message itself is logged by the caller.
void countRecordError() { ++ntfs_check_state().errors; }

bool knownAttributeType(uint32_t type) { return (type != 0 && type <= 0xF0 && type % 0x10 == 0) || type == 0x100; }

// Whether the record's bitmap bit is set; unknown bits count as set.
bool recordInUse(const ntfs_volume* vol, int64_t record) {
    const NtfsVolumeCheck& state = ntfs_volume_check(vol->dev ? ntfs_device_volume(vol->dev) : nullptr);
    if (record < 0 || record >= state.bitmapRecords || !state.mftBitmap) {
        ntfs_log_error("Error getting bit value for record %lld.\n", static_cast<long long>(record));
        return true;
    }
    if ((state.mftBitmap[record >> 3] >> (record & 7)) & 1) return true;
    ntfs_log_verbose("Record %lld unused. Skipping.\n", static_cast<long long>(record));
    return false;
}

// Header checks; false when the record cannot be walked further.
bool checkHeader(const uint8_t* buf, uint32_t recordSize, long long record) {
    const uint32_t magic = load_le32(buf);
    if (magic != kFileMagic) {
        countRecordError();
        ntfs_log_error("Assertion failed for '%lld:%s'. should be 0x%x, was 0x%x.\n", record, "FILE record magic",
                       kFileMagic, magic);
    }
    const uint32_t usaOffset = load_le16(buf + 4);
    const uint32_t usaCount = load_le16(buf + 6);
    const uint32_t attrsOffset = load_le16(buf + 20);
    const uint32_t bytesInUse = load_le32(buf + 24);
    const uint32_t bytesAllocated = load_le32(buf + 28);
    if (usaOffset + usaCount > attrsOffset) {
        countRecordError();
        ntfs_log_error("Assertion failed for '%s'. 0x%x > 0x%x\n", "usa_ofs+usa_count <= attrs_offset",
                       usaOffset + usaCount, attrsOffset);
        return false;
    }
    if (attrsOffset >= bytesInUse) {
        countRecordError();
        ntfs_log_error("Assertion failed for '%s'. 0x%x >= 0x%x\n", "attrs_offset < bytes_in_use", attrsOffset,
                       bytesInUse);
        return false;
    }
    if (bytesInUse > bytesAllocated) {
        countRecordError();
        ntfs_log_error("Assertion failed for '%s'. 0x%x > 0x%x\n", "bytes_in_use <= bytes_allocated", bytesInUse,
                       bytesAllocated);
        return false;
    }
    if (bytesAllocated > recordSize) {
        countRecordError();
        ntfs_log_error("Assertion failed for '%s'. 0x%x > 0x%x\n", "bytes_allocated <= max_record_size", bytesAllocated,
                       recordSize);
        return false;
    }
    return true;
}

// Flags, update-sequence length and fixups (applied in place).
void checkFixups(uint8_t* buf, uint32_t recordSize, long long record) {
    const uint32_t flags = load_le16(buf + 22);
    if (flags > 0x000F) {
        countRecordError();
        ntfs_log_error("Unknown MFT record flags (0x%x).\n", flags);
    }
    const uint32_t usaOffset = load_le16(buf + 4);
    const uint32_t usaCount = load_le16(buf + 6);
    const uint32_t expected = recordSize / NTFS_BLOCK_SIZE + 1;
    if (usaCount != expected) {
        countRecordError();
        ntfs_log_error("Assertion failed for '%lld:%s'. should be 0x%x, was 0x%x.\n", record, "USA length", expected,
                       usaCount);
        return;  // the array cannot be trusted to lie inside the record
    }
    if (usaOffset + 2 * usaCount > recordSize) return;
    const uint16_t usn = load_le16(buf + usaOffset);
    for (uint32_t block = 1; block < usaCount; ++block) {
        uint8_t* end = buf + block * NTFS_BLOCK_SIZE - 2;
        const uint16_t stored = load_le16(end);
        if (stored != usn) {
            countRecordError();
            ntfs_log_error("Assertion failed for '%lld:%s'. should be 0x%x, was 0x%x.\n", record, "fixup", usn, stored);
        }
        end[0] = buf[usaOffset + 2 * block];
        end[1] = buf[usaOffset + 2 * block + 1];
    }
}

// Checks one attribute record; false when it failed a check.
bool checkAttribute(const uint8_t* a, uint32_t length, bool first, bool baseRecord, long long record, bool& endRecord) {
    bool ok = true;
    auto fail = [&ok] {
        countRecordError();
        ok = false;
    };
    const uint32_t type = load_le32(a);
    if (!knownAttributeType(type)) {
        fail();
        ntfs_log_error("Unknown attribute type 0x%x.\n", type);
    }
    if (length < kCheckedMinAttributeLength) {
        fail();
        ntfs_log_error("Attribute %lld:0x%x Length too short (%u).\n", record, type, length);
        endRecord = true;  // the walk cannot step over it
        return false;
    }
    if (first && baseRecord && type != kStandardInformation) {
        fail();
        ntfs_log_error("Assertion failed for '%lld:%s'. should be 0x%x, was 0x%x.\n", record, "First attribute type",
                       kStandardInformation, type);
    }
    if (!first && type == kStandardInformation) {
        fail();
        ntfs_log_error("Assertion failed for '%lld:%s'. should not be 0x%x.\n", record, "Not-first attribute type",
                       kStandardInformation);
    }
    const uint32_t flags = load_le16(a + 12);
    if (flags & 0x3F00) {
        fail();
        ntfs_log_error("Attribute %lld:0x%x Unknown flags (0x%x).\n", record, type, flags);
    }
    const uint32_t nonResident = a[8];
    if (nonResident > 1) {
        fail();
        ntfs_log_error("Attribute %lld:0x%x Unknown non-resident flag (0x%x).\n", record, type, nonResident);
    }
    if (nonResident == 1) {
        if (length < 64) {
            fail();
            ntfs_log_error("Non-resident attribute %lld:0x%x too short (%u).\n", record, type, length);
        } else if (a[34] != 0 && length < 72) {
            fail();
            ntfs_log_error("Compressed attribute %lld:0x%x too short (%u).\n", record, type, length);
        }
        return ok;
    }
    if (nonResident != 0) return ok;
    const uint32_t nameLength = a[9];
    const uint32_t nameOffset = load_le16(a + 10);
    const uint32_t valueLength = load_le32(a + 16);
    const uint32_t valueOffset = load_le16(a + 20);
    if (nameLength && nameOffset < kCheckedMinAttributeLength) {
        fail();
        ntfs_log_error("Resident attribute with name intersecting header.\n");
    }
    if (nameLength && valueOffset < nameOffset + 2 * nameLength) {
        fail();
        ntfs_log_error("Named resident attribute with value before name.\n");
    }
    if (uint64_t{valueLength} + valueOffset > length) {
        fail();
        ntfs_log_error("value_length(%d)+value_offset(%d)>length(%d) for attribute 0x%x.\n",
                       static_cast<int>(valueLength), static_cast<int>(valueOffset), static_cast<int>(length), type);
        endRecord = true;
        return false;
    }
    const uint32_t residentFlags = a[22];
    if (residentFlags > 1) {
        fail();
        ntfs_log_error("Unknown resident flags (0x%x) for attribute 0x%x.\n", residentFlags, type);
    } else if (residentFlags && type != kFileNameType) {
        fail();
        ntfs_log_error("Resident flags mark attribute 0x%x as indexed.\n", type);
    }
    if (a[23] != 0) {
        fail();
        ntfs_log_error("Assertion failed for '%lld:%s'. should be 0x%x, was 0x%x.\n", record, "Resident Reserved", 0,
                       a[23]);
    }
    return ok;
}

// Walks the attributes up to the first one that passes every check.
void checkAttributes(const uint8_t* buf, long long record) {
    const uint32_t bytesInUse = load_le32(buf + 24);
    const bool baseRecord = load_le64(buf + 32) == 0;
    uint32_t pos = load_le16(buf + 20);
    for (bool first = true;; first = false) {
        if (bytesInUse - pos < 4) return;
        const uint32_t type = load_le32(buf + pos);
        if (type == kCheckedAttributeEnd) return;
        if (bytesInUse - pos < 8) {
            countRecordError();
            ntfs_log_error("Attribute 0x%x is not AT_END, yet no room for the length field.\n", type);
            return;
        }
        const uint32_t length = load_le32(buf + pos + 4);
        if (length > bytesInUse - pos) {
            countRecordError();
            ntfs_log_error("Attribute (0x%x) is larger than FILE record (%lld).\n", type, record);
            return;
        }
        bool endRecord = false;
        if (checkAttribute(buf + pos, length, first, baseRecord, record, endRecord) || endRecord) return;
        pos += length;
    }
}

}  // namespace

s64 ntfs_cluster_bytes(const ntfs_volume* vol, s64 clusters) {
    s64 bytes = 0;
    return __builtin_mul_overflow(clusters, static_cast<s64>(vol->cluster_size), &bytes) ? INT64_MAX : bytes;
}

void verify_mft_record(ntfs_volume* vol, int64_t record) {
    NtfsCheckState& state = ntfs_check_state();
    state.currentRecord = record;
    if (!vol || !vol->mft_na || !recordInUse(vol, record)) return;
    const uint32_t recordSize = vol->mft_record_size;
    auto* buf = static_cast<uint8_t*>(std::malloc(recordSize));
    if (!buf) {
        countRecordError();
        return;
    }
    ntfs_log_verbose("MFT record %lld\n", static_cast<long long>(record));
    const s64 offset = record * static_cast<s64>(recordSize);
    if (ntfs_attr_pread(vol->mft_na, offset, recordSize, buf) != static_cast<s64>(recordSize)) {
        ntfs_log_perror("Couldn't read $MFT record %lld", static_cast<long long>(record));
        countRecordError();
        std::free(buf);
        return;
    }
    if (checkHeader(buf, recordSize, record)) {
        checkFixups(buf, recordSize, record);
        checkAttributes(buf, record);
    }
    std::free(buf);
}

void check_volume(ntfs_volume* vol) {
    NtfsCheckState& state = ntfs_check_state();
    ntfs_log_warning("Unsupported: check_volume()\n");
    ++state.unsupported;
    if (!vol || !vol->mft_na || vol->mft_record_size == 0) return;
    // No volume holds more records than fit in it, whatever its $MFT claims.
    const long long fitting = ntfs_cluster_bytes(vol, vol->nr_clusters) / vol->mft_record_size;
    const long long count = std::min<long long>(vol->mft_na->initialized_size / vol->mft_record_size, fitting);
    ntfs_log_info("Checking %lld MFT records. Begin\n", count);
    for (long long record = 0; record < count; ++record) verify_mft_record(vol, record);
    ntfs_log_info("Checking %lld MFT records. Stop\n", count);
}
