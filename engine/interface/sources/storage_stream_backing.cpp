/*
 * Serves positional reads and writes, size, sync and truncation from a file descriptor, and hands
 * any backing to C code through static callbacks with an untyped context. A callback turns its
 * context into a shared pointer, then forwards to the backing; a missing backing gives 0 bytes,
 * size 0 or a failed truncation. Reads and writes share one loop, which shows a shortfall only as
 * a smaller count. Errors are thrown only while a descriptor is being obtained.
 */
#include "engine/interface/sources/storage_stream_backing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"

namespace tessarine {
namespace {

// Positional transfers until count bytes are done; an interrupted call is
// repeated, end of file or an error ends the transfer with what was done.
template <typename Transfer>
int64_t transferAll(int64_t count, uint64_t offset, Transfer transfer) {
    int64_t done = 0;
    // A zero or negative count skips the loop and returns 0.
    while (done < count) {
        // Asks for the remainder at the advanced position: with count 100 and a first transfer of
        // 60, the second pass asks for 40 bytes at offset + 60.
        ssize_t moved = transfer(static_cast<size_t>(count - done), static_cast<off_t>(offset + done), done);
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) break;
        done += moved;
    }
    return done;
}

// The cast is unchecked, so a context must be null or point to a StreamBackingBox. Null gives an
// empty pointer, which the callbacks test before use.
std::shared_ptr<StorageStreamBacking> backingOf(void* context) {
    return context ? static_cast<StreamBackingBox*>(context)->backing : nullptr;
}

}  // namespace

std::shared_ptr<FileDescriptorStreamBacking> FileDescriptorStreamBacking::duplicating(int fileDescriptor) {
    // The duplicate refers to the same open file, yet closing it leaves the caller's descriptor
    // open.
    int duplicate = fcntl(fileDescriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) throw PlatformError::posix(errno);
    return std::make_shared<FileDescriptorStreamBacking>(duplicate, true);
}

std::shared_ptr<FileDescriptorStreamBacking> FileDescriptorStreamBacking::opening(const std::string& path,
                                                                                  bool writable) {
    // Both refusals come before the open, so a refused path is never touched.
    if (writable && StorageBuildPolicy::edition() != Edition::full)
        throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
    StorageBuildPolicy::requireLocalURL(StorageURL::fileURL(path));
    // Without O_CREAT, a missing file fails the open instead of being made.
    int fd = ::open(path.c_str(), writable ? O_RDWR : O_RDONLY);
    if (fd < 0) throw PlatformError::posix(errno);
    return std::make_shared<FileDescriptorStreamBacking>(fd, true);
}

FileDescriptorStreamBacking::~FileDescriptorStreamBacking() {
    if (ownsDescriptor_) ::close(fileDescriptor_);
}

int64_t FileDescriptorStreamBacking::read(void* buffer, int64_t count, uint64_t offset) {
    auto* out = static_cast<uint8_t*>(buffer);
    return transferAll(count, offset,
                       [&](size_t n, off_t at, int64_t done) { return pread(fileDescriptor_, out + done, n, at); });
}

int64_t FileDescriptorStreamBacking::write(const void* buffer, int64_t count, uint64_t offset) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    return transferAll(count, offset,
                       [&](size_t n, off_t at, int64_t done) { return pwrite(fileDescriptor_, in + done, n, at); });
}

uint64_t FileDescriptorStreamBacking::size() {
    struct stat status {};
    // A failed fstat and an empty file both give 0; the sign test keeps a negative size from
    // becoming a huge unsigned one.
    if (fstat(fileDescriptor_, &status) != 0 || status.st_size <= 0) return 0;
    return static_cast<uint64_t>(status.st_size);
}

void FileDescriptorStreamBacking::synchronize() { (void)fsync(fileDescriptor_); }

bool FileDescriptorStreamBacking::truncate(uint64_t length) {
    // A length above INT64_MAX would not fit off_t, so it is refused before the cast.
    return length <= static_cast<uint64_t>(INT64_MAX) && ftruncate(fileDescriptor_, static_cast<off_t>(length)) == 0;
}

int64_t StreamBackingBox::readCallback(void* context, void* buffer, uint64_t count, uint64_t offset) {
    auto backing = backingOf(context);
    // A count above INT64_MAX turns negative in the cast, for which the descriptor backing moves
    // nothing and returns 0.
    return backing && buffer ? backing->read(buffer, static_cast<int64_t>(count), offset) : 0;
}

int64_t StreamBackingBox::writeCallback(void* context, const void* buffer, uint64_t count, uint64_t offset) {
    auto backing = backingOf(context);
    return backing && buffer ? backing->write(buffer, static_cast<int64_t>(count), offset) : 0;
}

uint64_t StreamBackingBox::sizeCallback(void* context) {
    auto backing = backingOf(context);
    return backing ? backing->size() : 0;
}

void StreamBackingBox::synchronizeCallback(void* context) {
    if (auto backing = backingOf(context)) backing->synchronize();
}

int StreamBackingBox::truncateCallback(void* context, uint64_t length) {
    auto backing = backingOf(context);
    // The && binds before the ?:, so a missing backing reports 1 just as a failed truncation does.
    return backing && backing->truncate(length) ? 0 : 1;
}

}  // namespace tessarine
