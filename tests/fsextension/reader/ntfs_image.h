/*
 * Turns a path in an in-memory NTFS volume into the offset of its file record. Construction takes
 * the geometry from the boot sector, loads record 0 and decodes its data runs; later lookups map a
 * record number through those runs to an image offset. Path lookup scans the records one by one
 * and matches parent and name on repaired copies, while the writable pointer reaches the raw
 * bytes. Offsets stored inside a record are used as they stand, so the image must be well formed
 * when it is searched.
 */
#pragma once

// An NTFS image held in memory and read through its boot sector and the
// $MFT's own data runs, so that a test can find a file's record by its
// $FILE_NAME and damage that record.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fsextension_test {

class NtfsImage {
public:
    static constexpr uint64_t kRootRecord = 5;

    // An early return leaves runs_ empty and valid_ false, so later lookups answer 0.
    explicit NtfsImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        if (bytes_.size() < 512 || std::string(bytes_.begin() + 3, bytes_.begin() + 11) != "NTFS    ") return;
        sectorBytes_ = le16(11);
        clusterBytes_ = sectorBytes_ * bytes_[13];
        // Signed: a positive value counts clusters, a negative one is a power of two. 0xF6 is -10
        // and gives 1 << 10 = 1024 bytes; zero gives 1, which the size check below rejects.
        const int8_t perRecord = int8_t(bytes_[64]);
        recordBytes_ = perRecord > 0 ? uint32_t(perRecord) * clusterBytes_ : 1u << -perRecord;
        if (!sectorBytes_ || !clusterBytes_ || recordBytes_ < 1024) return;
        // Record 0 is $MFT itself; its unnamed $DATA runs place every other record.
        const uint64_t first = le64(48) * clusterBytes_;
        if (first + recordBytes_ > bytes_.size()) return;
        const std::vector<uint8_t> mft = fixedUp(first);
        for (uint32_t a = le16(mft, 20); a + 16 <= mft.size() && le32(mft, a) != 0xFFFFFFFF; a += le32(mft, a + 4)) {
            // A zero length would keep the walk on the same attribute for ever, so it is tested
            // before the continue.
            if (le32(mft, a + 4) == 0) break;
            // Only a non-resident (byte 8), unnamed (byte 9) $DATA attribute holds the runs wanted
            // here.
            if (le32(mft, a) != 0x80 || mft[a + 8] == 0 || mft[a + 9] != 0) continue;
            int64_t lcn = 0;
            for (uint32_t r = a + le16(mft, a + 32); r < mft.size() && mft[r] != 0;) {
                // For the bytes 21 18 34 56 the header gives one length byte and two offset bytes:
                // 0x18 = 24 clusters, delta 0x5634. A zero header ends the list.
                const unsigned lengthBytes = mft[r] & 0x0F, offsetBytes = mft[r] >> 4;
                uint64_t count = 0;
                int64_t delta = 0;
                for (unsigned i = 0; i < lengthBytes; ++i) count |= uint64_t(mft[r + 1 + i]) << (8 * i);
                for (unsigned i = 0; i < offsetBytes; ++i) delta |= int64_t(mft[r + 1 + lengthBytes + i]) << (8 * i);
                // The delta is signed at its own width: the single byte 0xF0 reads as 240, and
                // less 256 it is -16 clusters.
                if (offsetBytes && (mft[r + lengthBytes + offsetBytes] & 0x80))
                    delta -= int64_t(1) << (8 * offsetBytes);
                // Each delta counts from the start of the run before, so lcn carries over.
                lcn += delta;
                runs_.emplace_back(uint64_t(lcn) * clusterBytes_, count * clusterBytes_);
                r += 1 + lengthBytes + offsetBytes;
            }
        }
        valid_ = !runs_.empty();
    }

    bool valid() const { return valid_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint32_t sectorBytes() const { return sectorBytes_; }

    // Where record `number` lies in the image; 0 past the $MFT's runs.
    uint64_t recordOffset(uint64_t number) const {
        // With 1024-byte records and a first run of 4096 bytes, record 5 is at position 5120; less
        // 4096 it lies 1024 bytes into the second run. Offset 0 is free to mean "none" because the
        // boot sector is there.
        uint64_t position = number * recordBytes_;
        for (auto [offset, length] : runs_) {
            if (position < length) return offset + position;
            position -= length;
        }
        return 0;
    }
    // The record of "dir/name": each part the in-use record whose $FILE_NAME
    // names it under the previous one. 0 when absent.
    uint64_t recordOf(const std::string& path) const {
        uint64_t parent = kRootRecord;
        size_t start = 0;
        while (start <= path.size()) {
            const size_t end = std::min(path.find('/', start), path.size());
            const std::string part = path.substr(start, end - start);
            // Each byte of the part becomes one UTF-16 unit, so parts are expected in ASCII.
            const uint64_t found = childNamed(parent, std::u16string(part.begin(), part.end()));
            if (!found) return 0;
            parent = found;
            // After the last part end is path.size(), so start passes it and the loop stops.
            start = end + 1;
        }
        return parent;
    }
    // Points into the stored image, sector ends not put back; a write shows in later lookups, but
    // the runs stay as first decoded.
    uint8_t* at(uint64_t offset) { return &bytes_[offset]; }

private:
    uint64_t childNamed(uint64_t parent, const std::u16string& name) const {
        // Records below 16 are reserved for the file system's own files. The scan ends at the
        // first number past the runs or the image.
        for (uint64_t number = 16;; ++number) {
            const uint64_t offset = recordOffset(number);
            if (!offset || offset + recordBytes_ > bytes_.size()) return 0;
            if (le32(offset) != 0x454C4946 || !(bytes_[offset + 22] & 1)) continue;  // "FILE", in use
            const std::vector<uint8_t> record = fixedUp(offset);
            for (uint32_t a = le16(record, 20); a + 24 <= record.size() && le32(record, a) != 0xFFFFFFFF;
                 a += le32(record, a + 4)) {
                if (le32(record, a + 4) == 0) break;
                if (le32(record, a) != 0x30 || record[a + 8] != 0) continue;
                const uint32_t value = a + le16(record, a + 20);
                // The low 48 bits of the reference are the parent's record number, the high 16 its
                // sequence number. Namespace 2 is the DOS short name, skipped so that only long
                // names match.
                if ((le64(record, value) & 0xFFFFFFFFFFFF) != parent || record[value + 65] == 2) continue;
                std::u16string found;
                for (unsigned i = 0; i < record[value + 64]; ++i)
                    found.push_back(char16_t(le16(record, value + 66 + 2 * i)));
                if (found == name) return number;
            }
        }
    }
    // A copy of the record at `offset` with its sector ends put back.
    std::vector<uint8_t> fixedUp(uint64_t offset) const {
        std::vector<uint8_t> record(bytes_.begin() + offset, bytes_.begin() + offset + recordBytes_);
        const uint32_t array = le16(record, 4), count = le16(record, 6);
        // Entry 0 is the check value, so entry i belongs to sector i. With 512-byte sectors entry
        // 1 restores bytes 510 and 511, entry 2 bytes 1022 and 1023.
        for (uint32_t i = 1; i < count && i * sectorBytes_ <= record.size(); ++i) {
            record[i * sectorBytes_ - 2] = record[array + 2 * i];
            record[i * sectorBytes_ - 1] = record[array + 2 * i + 1];
        }
        return record;
    }
    static uint32_t le16(const std::vector<uint8_t>& b, uint64_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8;
    }
    static uint32_t le32(const std::vector<uint8_t>& b, uint64_t at) { return le16(b, at) | le16(b, at + 2) << 16; }
    static uint64_t le64(const std::vector<uint8_t>& b, uint64_t at) {
        return le32(b, at) | uint64_t(le32(b, at + 4)) << 32;
    }
    uint32_t le16(uint64_t at) const { return le16(bytes_, at); }
    uint32_t le32(uint64_t at) const { return le32(bytes_, at); }
    uint64_t le64(uint64_t at) const { return le64(bytes_, at); }

    std::vector<uint8_t> bytes_;
    bool valid_ = false;
    uint32_t sectorBytes_ = 0, clusterBytes_ = 0, recordBytes_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> runs_;  // image offset and bytes of each $MFT run
};

}  // namespace fsextension_test
