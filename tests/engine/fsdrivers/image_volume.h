/*
 * Stands in for a disk in tests: sector requests go to an image file or a memory buffer, whichever
 * constructor was used. A request is first counted, then checked against the volume's bounds and
 * the sets of failing sectors, and only then carried out. Tests change the public sets to inject
 * errors and read the counters and the recorded advice to see what the driver asked for.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/contracts/ivolume.h"

// A volume of 512-byte sectors over an image file or a memory buffer, with
// injected read and write failures.
class ImageVolume : public iVolume {
public:
    static constexpr uint32_t kSector = 512;

    explicit ImageVolume(const std::string& path, bool writable = true)
        : fd_(::open(path.c_str(), writable ? O_RDWR : O_RDONLY)) {
        // A trailing partial sector is left out: 1000 bytes give 1 sector. If the open failed, the
        // count stays 0 and valid() returns false.
        if (fd_ >= 0) sectors_ = static_cast<uint64_t>(::lseek(fd_, 0, SEEK_END)) / kSector;
        readOnly = writable ? 0 : 1;
    }
    explicit ImageVolume(std::vector<uint8_t> bytes) : memory_(std::move(bytes)) {
        sectors_ = memory_.size() / kSector;
    }
    ~ImageVolume() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool valid() const { return fd_ >= 0 || !memory_.empty(); }

    int readSectors(uint64_t start, void* buffer, uint64_t count) override {
        ++reads;
        // One listed sector fails the whole request before a byte is copied; the call still counts
        // in reads.
        if (!inside(start, count) || hits(failingReads, start, count)) return 1;
        if (fd_ < 0) {
            std::memcpy(buffer, memory_.data() + start * kSector, count * kSector);
            return 0;
        }
        return transfer(start, count, [&](size_t done, size_t size, off_t at) {
            return ::pread(fd_, static_cast<uint8_t*>(buffer) + done, size, at);
        });
    }
    int writeSectors(uint64_t start, const void* buffer, uint64_t count) override {
        ++writes;
        // A refused write leaves the image untouched but is counted like the others.
        if (readOnly || !inside(start, count) || hits(failingWrites, start, count)) return 1;
        if (fd_ < 0) {
            std::memcpy(memory_.data() + start * kSector, buffer, count * kSector);
            return 0;
        }
        return transfer(start, count, [&](size_t done, size_t size, off_t at) {
            return ::pwrite(fd_, static_cast<const uint8_t*>(buffer) + done, size, at);
        });
    }
    // Fails only when fsync does; a memory volume, or one with syncOnFlush off, reports success at
    // once.
    int flush() override { return fd_ >= 0 && syncOnFlush && ::fsync(fd_) != 0 ? 1 : 0; }
    uint64_t getSectorCount() override { return sectors_; }
    uint32_t getSectorSize() override { return kSector; }
    // Nothing is read ahead here; the request is just recorded.
    void adviseSectors(uint64_t start, uint64_t count) override { advised.emplace_back(start, count); }

    // Tests that sync after every small change skip the disk flush.
    bool syncOnFlush = true;
    std::set<uint64_t> failingReads;
    std::set<uint64_t> failingWrites;
    uint64_t reads = 0;
    uint64_t writes = 0;
    std::vector<std::pair<uint64_t, uint64_t>> advised;  // the sectors asked for ahead: start, count

private:
    // Subtracting instead of adding start and count avoids an overflow. With 100 sectors, start 98
    // and count 3 fail because 3 is more than the 2 left.
    bool inside(uint64_t start, uint64_t count) const { return start <= sectors_ && count <= sectors_ - start; }
    static bool hits(const std::set<uint64_t>& failing, uint64_t start, uint64_t count) {
        // Finds the first failing sector at or after start. With sector 10 listed, a request for 3
        // sectors from 8 covers it, but one for 2 ends at 9 and passes.
        auto it = failing.lower_bound(start);
        return it != failing.end() && *it < start + count;
    }
    template <typename Io>
    int transfer(uint64_t start, uint64_t count, Io io) {
        size_t total = count * kSector, done = 0;
        // pread and pwrite may move fewer bytes than asked, so the loop goes on from where the
        // last call stopped. Zero bytes or an error fails the request, though earlier parts may
        // already have been transferred.
        while (done < total) {
            ssize_t n = io(done, total - done, static_cast<off_t>(start * kSector + done));
            if (n <= 0) return 1;
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    int fd_ = -1;
    std::vector<uint8_t> memory_;
    uint64_t sectors_ = 0;
};
