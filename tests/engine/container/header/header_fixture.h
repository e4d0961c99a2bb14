/*
 * Creates container headers in temporary files and opens them again for the header tests. A test
 * makes a file, takes a channel on it, and passes both with a shape and a password record to
 * createInFile, which runs on a fixed seed stream and saves the result. From there a header can be
 * reopened from the channel and a password verified against it. Extent lists that come back in the
 * volume info belong to whoever receives that info.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/container/channels/file_channel.h"
#include "engine/container/getters/pwd_get.h"
#include "engine/container/header/qkghost_header.h"
#include "engine/container/keymaterial/seed_pool.h"
#include "engine/crypto/base/secure_bytes.h"
#include "tests/engine/container/container_test_support.h"
#include "tests/support/scoped_random_source.h"

namespace header_test {

using Bytes = std::vector<uint8_t>;

// A file in the temporary directory, removed with the object.
class TempFile {
public:
    explicit TempFile(uint64_t size = 0) {
        char name[] = "/tmp/tvc_header_XXXXXX";
        // mkstemp replaces the X characters in this array, so the path is copied only afterwards.
        fd_ = mkstemp(name);
        path_ = name;
        // A size of 0 leaves the file empty, to be filled by write. Otherwise the new bytes read
        // as zero.
        if (size && ftruncate(fd_, off_t(size)) != 0) std::abort();
    }
    ~TempFile() {
        ::close(fd_);
        unlink(path_.c_str());
    }
    // A read-write channel on its own descriptor.
    std::unique_ptr<cFileChannel> channel(bool readOnly = false) const {
        // Opening by path gives a descriptor apart from fd_, so the object's own read and write
        // keep working whatever happens to the channel.
        int fd = ::open(path_.c_str(), readOnly ? O_RDONLY : O_RDWR);
        return std::make_unique<cFileChannel>(fd, readOnly, true, path_.c_str());
    }
    Bytes read() const {
        Bytes bytes(size());
        // A short read returns an empty vector instead of part of the file.
        if (pread(fd_, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) bytes.clear();
        return bytes;
    }
    void write(const Bytes& bytes, uint64_t offset) const {
        // Writing past the end makes the file grow, which is how an empty file takes on a whole
        // image.
        if (pwrite(fd_, bytes.data(), bytes.size(), off_t(offset)) != ssize_t(bytes.size())) std::abort();
    }
    // Moves the offset of fd_, which does no harm because read and write pass explicit offsets.
    uint64_t size() const { return uint64_t(lseek(fd_, 0, SEEK_END)); }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

inline TVPasswordRecord password(const char* text) {
    TVPasswordRecord record{};
    // The record starts zeroed and its last byte is never written, so the text stays terminated.
    // Longer text is cut, and the length is taken from what was stored.
    std::strncpy(record.text, text, sizeof record.text - 1);
    record.textLength = std::strlen(record.text);
    return record;
}

// The pool is process-wide: tests leave it empty.
using container_test::drainSeedPool;

// A seed pool that holds exactly a fixed stream, enough for a few volume keys.
inline void fillSeedPool() {
    // Bytes left over from earlier would come before the fixed stream and change the keys made
    // from it.
    drainSeedPool();
    Bytes seed(4096);
    // Gives 3, 10, 17 and so on, repeating after 256 bytes.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 7 + 3);
    seed_pool_add(seed.data(), uint32_t(seed.size()));
}

struct HeaderShape {
    uint32_t version;
    uint32_t cipherId;
    uint32_t mode;
    uint32_t hashId;
    uint32_t iterations;
};

constexpr uint32_t kAes = 0xF0;
constexpr uint32_t kXts = 0xBC000004;
constexpr uint32_t kCbc = 0xBC000002;
constexpr uint32_t kLrw = 0xBC000001;
// A 4096-byte header followed by 65536 bytes of data.
constexpr uint64_t kContainerBytes = 4096 + 65536;
// Version 5, AES-XTS, 256 iterations: quick to open.
constexpr HeaderShape kFast{5, kAes, kXts, 128, 256};

// A header made with the shape and password and written to the file.
inline std::unique_ptr<qkghost::QKGHOST_Header> createInFile(const TempFile& file, cFileChannel* channel,
                                                             const HeaderShape& shape, TVPasswordRecord* record,
                                                             int* result, const Bytes& salt = {}) {
    // The pool is filled just before the header is made and emptied right after, so neither
    // earlier seed nor leftovers affect other headers.
    fillSeedPool();
    auto header = std::make_unique<qkghost::QKGHOST_Header>();
    *result =
        header->initHeader(shape.cipherId, shape.mode, file.size(), "Test volume", record, shape.version, shape.hashId,
                           shape.iterations, salt.empty() ? nullptr : salt.data(), uint32_t(salt.size()));
    drainSeedPool();
    // Saved only when the header was made; the result then holds the status of the save. The
    // header is returned in both cases, so callers must look at the result.
    if (*result == 0) *result = header->saveToChannel(channel, 2);
    return header;
}

// A channel that cannot be opened or read, like a key file that went away.
class UnreadableChannel : public iChannel {
public:
    int64_t setPosition(int64_t, int) override { return -1; }
    int64_t readBytesAt(void*, uint64_t, uint64_t) override { return -1; }
    int64_t writeBytesAt(const void*, uint64_t, uint64_t) override { return -1; }
    int64_t readBytes(void*, uint64_t) override { return -1; }
    int64_t writeBytes(const void*, uint64_t) override { return -1; }
    int sync() override { return -1; }
    bool open(int) override { return false; }
    int close() override { return 0; }
    int64_t getSize() override { return -1; }
    int64_t truncate(uint64_t) override { return -1; }
    int deleteFile() override { return -1; }
};

// Verifies a password and hands out the data block (empty on failure).
inline int verify(ITVHeader* header, TVPasswordRecord record, Bytes* block = nullptr, TVVolumeInfo* out = nullptr) {
    TVVolumeInfo info{};
    cSecureBytes opened;
    const int result = header->verifyPassword(&record, &info, nullptr, &opened);
    if (block) block->assign(opened.data(), opened.data() + opened.length());
    // With out given, the caller takes over the extent list and must free it. Otherwise it is
    // freed here.
    if (out)
        *out = info;
    else
        extent_list_free(info.extents);
    return result;
}

// Takes ownership of the raw pointer; it is null when the channel holds no header that can be
// read.
inline std::unique_ptr<ITVHeader> reopen(cFileChannel* channel) {
    return std::unique_ptr<ITVHeader>(qkghost::readDBFromKeyBlockBackup(channel, nullptr));
}

}  // namespace header_test
