#pragma once

// Images read through the free-space map's callbacks, the map's invariants,
// and the garbage check: free extents overwritten with 0xA5.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/interface/c/tvm_tvc.h"

namespace tessarine::freemap_testing {

// An image file read with pread; it can interrupt, fail or cancel on demand.
class ImageSource {
public:
    explicit ImageSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat facts {};
        if (fd_ >= 0 && ::fstat(fd_, &facts) == 0) length = static_cast<uint64_t>(facts.st_size);
    }
    ~ImageSource() {
        if (fd_ >= 0) ::close(fd_);
    }
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;

    TVMTVCFreeMapSource source() { return {this, length, &ImageSource::readAt, &ImageSource::cancelled}; }

    uint64_t length = 0;
    bool interruptEveryRead = false;  // answer 4 once before every real read
    int32_t answer = 0;               // answered instead of reading when non-zero
    long cancelAfterReads = -1;       // shouldCancel turns true after this many reads
    long reads = 0;
    long interruptions = 0;
    long cancelQuestions = 0;

private:
    static int32_t readAt(void* context, uint64_t offset, void* buffer, size_t count, size_t* delivered) {
        auto& self = *static_cast<ImageSource*>(context);
        if (self.interruptEveryRead && !self.interruptedLast_) {
            self.interruptedLast_ = true;
            ++self.interruptions;
            return EINTR;
        }
        self.interruptedLast_ = false;
        if (self.answer != 0) return self.answer;
        const ssize_t got = ::pread(self.fd_, buffer, count, static_cast<off_t>(offset));
        if (got < 0) return errno;
        ++self.reads;
        *delivered = static_cast<size_t>(got);
        return 0;
    }
    static int32_t cancelled(void* context) {
        auto& self = *static_cast<ImageSource*>(context);
        ++self.cancelQuestions;
        return self.cancelAfterReads >= 0 && self.reads >= self.cancelAfterReads ? 1 : 0;
    }

    int fd_;
    bool interruptedLast_ = false;
};

// A map released when the test is done with it.
struct ScopedMap {
    TVMTVCFreeMap map{};
    ScopedMap() = default;
    ~ScopedMap() { tvm_tvc_free_map_release(&map); }
    ScopedMap(const ScopedMap&) = delete;
    ScopedMap& operator=(const ScopedMap&) = delete;
    TVMTVCFreeMap* operator->() { return &map; }
};

inline int buildMap(ImageSource& source, ScopedMap& map) {
    const TVMTVCFreeMapSource record = source.source();
    return tvm_tvc_filesystem_free_map(&record, &map.map);
}

inline int buildMap(const std::string& image, ScopedMap& map) {
    ImageSource source(image);
    return buildMap(source, map);
}

inline bool mapIsZero(const TVMTVCFreeMap& map) {
    const TVMTVCFreeMap zero{};
    return std::memcmp(&map, &zero, sizeof(map)) == 0;
}

// Sorted, disjoint, sector-aligned, inside the image, whole units, summed.
inline void expectSoundMap(const TVMTVCFreeMap& map, uint64_t imageLength) {
    uint64_t end = 0;
    uint64_t total = 0;
    ASSERT_EQ(map.count == 0, map.extents == nullptr);
    ASSERT_NE(map.unitSize, 0u);
    for (uint64_t i = 0; i < map.count; ++i) {
        const TVMTVCFreeExtent& extent = map.extents[i];
        EXPECT_GT(extent.length, 0u) << i;
        EXPECT_GE(extent.offset, end) << i;
        EXPECT_EQ(extent.offset % 512, 0u) << i;
        EXPECT_EQ(extent.length % map.unitSize, 0u) << i;
        EXPECT_LE(extent.offset + extent.length, imageLength) << i;
        end = extent.offset + extent.length;
        total += extent.length;
    }
    EXPECT_EQ(total, map.totalBytes);
}

// Writes 0xA5 over every free extent of the image.
inline void fillFreeWithGarbage(const std::string& path, const TVMTVCFreeMap& map) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const std::vector<unsigned char> garbage(1 << 20, 0xA5);
    for (uint64_t i = 0; i < map.count; ++i) {
        for (uint64_t done = 0; done < map.extents[i].length;) {
            const uint64_t piece = std::min<uint64_t>(garbage.size(), map.extents[i].length - done);
            const ssize_t put = ::pwrite(fd, garbage.data(), piece, static_cast<off_t>(map.extents[i].offset + done));
            ASSERT_EQ(put, static_cast<ssize_t>(piece));
            done += piece;
        }
    }
    ::close(fd);
}

// Overwrites bytes of an image file in place.
inline void patchImage(const std::string& path, uint64_t offset, const std::vector<unsigned char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// Random bytes of the given length, as a file's content.
inline std::string randomContent(size_t length, unsigned seed) {
    std::string content(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : content) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return content;
}

}  // namespace tessarine::freemap_testing
