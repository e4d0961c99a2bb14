#include "engine/container/channels/file_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/crypto/base/engine_log.h"

namespace {
// One system call transfers at most this much; longer transfers loop.
constexpr uint64_t maxChunk = 1u << 30;

// Logging must not change the errno a caller looks at after a failure.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};
}  // namespace

cFileChannel::cFileChannel(int fd, bool readOnly, bool ownsDescriptor, const char* path)
    : fd_(fd), ownsDescriptor_(ownsDescriptor), readOnly_(readOnly), path_(path ? strdup(path) : nullptr) {}

cFileChannel::~cFileChannel() {
    close();
    std::free(path_);
}

bool cFileChannel::reopen() {
    if (fd_ >= 0 || !path_) return fd_ >= 0;
    int fd;
    do fd = ::open(path_, (readOnly_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ErrnoKeeper keep;
        ENGINE_LOG_ERROR("Failed to reopen file '%s'", path_);
        return false;
    }
    fd_ = fd;
    return true;
}

int64_t cFileChannel::setPosition(int64_t offset, int mode) {
    if (mode < 0 || mode > 2) {
        ENGINE_LOG_ERROR("Invalid seek mode %d", mode);
        return -1;
    }
    static const int whence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t position = lseek(fd_, offset, whence[mode]);
    if (position < 0) {
        ErrnoKeeper keep;
        ENGINE_LOG_ERROR("lseek failed");
        return -1;
    }
    return position;
}

// Positioned transfers use pread/pwrite: one system call per piece and the
// descriptor's position is left where it was (sequential readers always set
// it themselves through open() or setPosition()).
int64_t cFileChannel::readBytesAt(void* buffer, uint64_t length, uint64_t offset) {
    if (offset > INT64_MAX) return 0;
    return readFrom(buffer, length, static_cast<int64_t>(offset));
}

int64_t cFileChannel::writeBytesAt(const void* buffer, uint64_t length, uint64_t offset) {
    if (offset > INT64_MAX) return -1;
    return writeTo(buffer, length, static_cast<int64_t>(offset));
}

int64_t cFileChannel::readBytes(void* buffer, uint64_t length) { return readFrom(buffer, length, -1); }

int64_t cFileChannel::writeBytes(const void* buffer, uint64_t length) { return writeTo(buffer, length, -1); }

// Small positioned reads land all over a container (a directory record here,
// a small file's data there) and the page cache reads no further ahead than
// asked for such reads. A block device reads ahead around each of them, and
// the next small read nearby finds its pages there: the same is asked here
// when a read finds its pages missing, further ahead for a reader that walks on.
void cFileChannel::readAheadAround(int64_t offset) {
    const ReadAheadStreams::Stretch stretch = readAhead_.onMiss(offset);
    if (stretch.length > 0) ::posix_fadvise(fd_, stretch.start, stretch.length, POSIX_FADV_WILLNEED);
}

void cFileChannel::adviseRead(uint64_t offset, uint64_t length) {
    if (fd_ < 0 || length == 0 || offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset) return;
    ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

// A small positioned read served from the page cache alone; the bytes it got
// (all, some or none). Asking the kernel to read ahead costs more than such a
// read, so it is asked only when pages are missing.
uint64_t cFileChannel::readCachedOnly(void* buffer, uint64_t length, int64_t offset) {
    if (!cachedReadsWork_.load(std::memory_order_relaxed)) return 0;
    iovec piece{buffer, length};
    ssize_t n;
    do n = ::preadv2(fd_, &piece, 1, offset, RWF_NOWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0) return uint64_t(n);
    // Descriptors that cannot tell (some devices and file systems) read as before.
    if (errno == EOPNOTSUPP || errno == EINVAL) cachedReadsWork_.store(false, std::memory_order_relaxed);
    return 0;
}

int64_t cFileChannel::readFrom(void* buffer, uint64_t length, int64_t offset) {
    if (length > INT64_MAX) length = INT64_MAX;
    // A positioned read stops where off_t would overflow, as a seek there would fail.
    if (offset >= 0 && length > uint64_t(INT64_MAX - offset)) length = uint64_t(INT64_MAX - offset);
    auto* at = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    if (offset >= 0 && length < uint64_t(ReadAheadStreams::kFirstStretch)) {
        done = readCachedOnly(at, length, offset);
        if (done < length) readAheadAround(offset);
    }
    while (done < length) {
        uint64_t chunk = length - done < maxChunk ? length - done : maxChunk;
        ssize_t n = offset < 0 ? ::read(fd_, at + done, chunk)
                               : ::pread(fd_, at + done, chunk, static_cast<off_t>(offset + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ErrnoKeeper keep;
            ENGINE_LOG_ERROR("read failed");
            return 0;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    if (done != length) ENGINE_LOG_WARNING("Warning! %lld != %lld", (long long)done, (long long)length);
    return static_cast<int64_t>(done);
}

int64_t cFileChannel::writeTo(const void* buffer, uint64_t length, int64_t offset) {
    if (readOnly_) {
        ENGINE_LOG_ERROR("Write not supported on read-only file channel");
        errno = EBADF;
        return -1;
    }
    if (length > INT64_MAX) length = INT64_MAX;
    if (offset >= 0 && length > uint64_t(INT64_MAX - offset)) length = uint64_t(INT64_MAX - offset);
    auto* at = static_cast<const uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        uint64_t chunk = length - done < maxChunk ? length - done : maxChunk;
        ssize_t n = offset < 0 ? ::write(fd_, at + done, chunk)
                               : ::pwrite(fd_, at + done, chunk, static_cast<off_t>(offset + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ErrnoKeeper keep;
            ENGINE_LOG_ERROR("write failed");
            return -1;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    if (done != length) ENGINE_LOG_ERROR("Assertion! %lld != %lld", (long long)done, (long long)length);
    return static_cast<int64_t>(done);
}

int cFileChannel::sync() {
    // A read-only channel wrote nothing: an fsync would only wait for what
    // others wrote to the file's volume, which a busy disk makes a long wait.
    if (fd_ < 0 || readOnly_) return 0;
    int result;
    do result = fsync(fd_);
    while (result < 0 && errno == EINTR);
    return result;
}

bool cFileChannel::open(int) { return reopen() && setPosition(0, 0) == 0; }

bool cFileChannel::ensureOpen(int) { return reopen(); }

int cFileChannel::close() {
    if (!ownsDescriptor_ || fd_ < 0) return 0;
    // Linux releases the descriptor even when close reports EINTR: never retry.
    int result = ::close(fd_);
    fd_ = -1;
    return result;
}

int64_t cFileChannel::getSize() {
    if (!reopen()) return 0;
    struct stat status;
    if (fstat(fd_, &status) != 0) {
        ErrnoKeeper keep;
        ENGINE_LOG_ERROR("fstat failed");
        return 0;
    }
    return status.st_size;
}

int64_t cFileChannel::truncate(uint64_t size) {
    int result = -1;
    if (readOnly_)
        errno = EBADF;
    else if (size > INT64_MAX)
        errno = EINVAL;
    else
        do result = ftruncate(fd_, static_cast<off_t>(size));
        while (result < 0 && errno == EINTR);
    if (result != 0) {
        ErrnoKeeper keep;
        ENGINE_LOG_ERROR("ftruncate failed");
        return -1;
    }
    return static_cast<int64_t>(size);
}

int cFileChannel::deleteFile() { return path_ ? unlink(path_) : 0; }
