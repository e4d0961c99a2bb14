#pragma once

// A container made by mkapfs in a folder of the test's own, read through the
// free-space map's source callbacks, with hooks that patch, count and
// disturb what the reader sees.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/crypto/base/byte_order.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/diskio/apfs_checksum.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {

class ApfsTestImage {
public:
    static constexpr uint64_t kBlock = 4096;
    // mkapfs refuses containers below 128 MiB.
    static constexpr uint64_t kSmallest = 128ull << 20;

    explicit ApfsTestImage(uint64_t bytes = kSmallest) : path_(folder_.file("container.img")) {
        mustRun("truncate -s " + std::to_string(bytes) + " " + path_ + " && mkapfs " + path_);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
        length_ = bytes;
    }
    ~ApfsTestImage() {
        if (fd_ >= 0) ::close(fd_);
    }
    ApfsTestImage(const ApfsTestImage&) = delete;
    ApfsTestImage& operator=(const ApfsTestImage&) = delete;

    const std::string& path() const { return path_; }

    std::vector<uint8_t> block(uint64_t n) const {
        std::vector<uint8_t> bytes(kBlock);
        EXPECT_EQ(::pread(fd_, bytes.data(), kBlock, static_cast<off_t>(n * kBlock)), static_cast<ssize_t>(kBlock));
        return bytes;
    }
    // The blocks the file holds data in (mkapfs leaves the rest holes).
    std::vector<uint64_t> dataBlocks() const {
        std::vector<uint64_t> blocks;
        for (off_t at = ::lseek(fd_, 0, SEEK_DATA); at >= 0; at = ::lseek(fd_, at, SEEK_DATA)) {
            const off_t hole = ::lseek(fd_, at, SEEK_HOLE);
            for (; at < hole; at += static_cast<off_t>(kBlock)) blocks.push_back(static_cast<uint64_t>(at) / kBlock);
        }
        return blocks;
    }
    // Writes an object block back, signed with a fresh checksum unless `sign` is false.
    void putBlock(uint64_t n, std::vector<uint8_t> bytes, bool sign = true) {
        if (sign) store_le64(bytes.data(), apfs::fletcher64(bytes.data() + 8, kBlock - 8));
        ASSERT_EQ(::pwrite(fd_, bytes.data(), kBlock, static_cast<off_t>(n * kBlock)), static_cast<ssize_t>(kBlock));
    }
    // Changes one object in place: `edit` gets its bytes, the result is signed again.
    void edit(uint64_t n, const std::function<void(uint8_t*)>& change) {
        std::vector<uint8_t> bytes = block(n);
        change(bytes.data());
        putBlock(n, bytes);
    }

    // Addresses of the container's objects, as mkapfs lays them out (read from the image).
    uint64_t checkpointSuperblock() const { return descBase() + 1; }  // behind the one checkpoint map
    uint64_t descBase() const { return load_le64(block(0).data() + 112); }
    uint64_t spaceManager() const { return ephemeralAddress(5); }
    uint64_t volumeSuperblock() const {
        const std::vector<uint8_t> tree = block(load_le64(block(load_le64(block(0).data() + 160)).data() + 48));
        // The object map's first entry; values are counted back from the tree information.
        const uint16_t valueOffset = load_le16(tree.data() + 56 + load_le16(tree.data() + 40) + 2);
        return load_le64(tree.data() + 4056 - valueOffset + 8);
    }
    uint64_t chunkInfoBlock() const {
        const std::vector<uint8_t> manager = block(spaceManager());
        return load_le64(manager.data() + load_le32(manager.data() + 80));
    }

    // What the reader sees: the file's bytes, through `hook` when one is set.
    // The hook answers for the call, or lets it pass with nullopt.
    std::function<std::optional<int32_t>(uint64_t offset, void* buffer, size_t count, size_t* done)> hook;
    std::function<int32_t()> cancel;

    TVMTVCFreeMapSource source() {
        return TVMTVCFreeMapSource{this, length_, &ApfsTestImage::readCallback,
                                   cancel ? &ApfsTestImage::cancelCallback : nullptr};
    }

private:
    uint64_t ephemeralAddress(uint16_t type) const {
        const std::vector<uint8_t> map = block(descBase());
        for (uint32_t i = 0; i < load_le32(map.data() + 36); ++i) {
            const uint8_t* m = map.data() + 40 + 40 * i;
            if (load_le16(m) == type) return load_le64(m + 32);
        }
        ADD_FAILURE() << "no ephemeral object of type " << type;
        return 0;
    }
    static int32_t readCallback(void* context, uint64_t offset, void* buffer, size_t count, size_t* done) {
        auto* self = static_cast<ApfsTestImage*>(context);
        if (self->hook) {
            if (const std::optional<int32_t> answer = self->hook(offset, buffer, count, done)) return *answer;
        }
        const ssize_t got = ::pread(self->fd_, buffer, count, static_cast<off_t>(offset));
        if (got < 0) return errno;
        *done = static_cast<size_t>(got);
        return 0;
    }
    static int32_t cancelCallback(void* context) { return static_cast<ApfsTestImage*>(context)->cancel(); }

    TemporaryFolder folder_;
    std::string path_;
    int fd_ = -1;
    uint64_t length_ = 0;
};

}  // namespace tessarine::testing
