// A container's in-use mark through the interface. What can be told without
// the engine (the header's format decides how many UTF-16 units the mark may
// hold), the mark read, and the mark written: the full edition writes it
// through the engine; the reader edition refuses on any thread and never
// touches the file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "engine/container/api/storage_api.h"
#include "engine/container/channels/file_channel.h"
#include "engine/container/storage/tv_container.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/engine_lock.h"
#include "engine/interface/policy/storage_build_policy.h"

using namespace tessarine;
using namespace tessarine::bridge;

namespace {

constexpr size_t kHeaderProbeBytes = 512;
constexpr uint32_t kCurrentFormatCapacity = 7;
constexpr uint32_t kOtherFormatCapacity = 14;
constexpr int32_t kNoEngineStatus = INT32_MIN;

int probeError() { return errno != 0 ? errno : EIO; }

// The engine reads and rewrites the container's first sector.
constexpr off_t kMarkedHeaderBytes = 512;

TVMTVCResult readHeader(int fd, uint8_t (&header)[kHeaderProbeBytes]) {
    size_t done = 0;
    while (done < kHeaderProbeBytes) {
        ssize_t got = pread(fd, header + done, kHeaderProbeBytes - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return posixResult(probeError());
        if (got == 0) return posixResult(EIO);
        done += static_cast<size_t>(got);
    }
    return kSuccess;
}

bool isCurrentFormat(const uint8_t (&header)[kHeaderProbeBytes]) {
    if (std::memcmp(header + 3, "ZEZOV94 ", 8) != 0) return false;
    uint32_t version =
        uint32_t(header[500]) | uint32_t(header[501]) << 8 | uint32_t(header[502]) << 16 | uint32_t(header[503]) << 24;
    return version == 2 || version == 3 || version == 254;
}

// The write-only case is already refused (EROFS) by the read vetting.
TVMTVCResult probeBusyHeader(int fd, bool& currentFormat) {
    currentFormat = false;
    if (onMainThread()) return kMainThreadRefusal;
    if (int error = tvm_storage_require_read_descriptor(fd)) return posixResult(error);
    struct stat status {};
    if (fstat(fd, &status) != 0) return posixResult(probeError());
    if (!S_ISREG(status.st_mode) || status.st_size < 0) return posixResult(EINVAL);
    if (status.st_size < static_cast<off_t>(kHeaderProbeBytes)) return kSuccess;
    uint8_t header[kHeaderProbeBytes];
    TVMTVCResult read = readHeader(fd, header);
    if (failed(read)) return read;
    currentFormat = isCurrentFormat(header);
    return kSuccess;
}

}  // namespace

TVMTVCResult tvm_tvc_busy_name_capacity(int fd, uint32_t* capacity) {
    if (!capacity) return posixResult(EINVAL);
    *capacity = 0;
    bool currentFormat = false;
    TVMTVCResult probe = probeBusyHeader(fd, currentFormat);
    if (failed(probe)) return probe;
    *capacity = currentFormat ? kCurrentFormatCapacity : kOtherFormatCapacity;
    return kSuccess;
}

TVMTVCResult tvm_tvc_busy_read(int fd, char* buffer, size_t length, int32_t* engineStatus) {
    if (!engineStatus) return posixResult(EINVAL);
    *engineStatus = kNoEngineStatus;
    if (!buffer || length < 2 || length > size_t(INT32_MAX)) return posixResult(EINVAL);
    bool currentFormat = false;
    TVMTVCResult probe = probeBusyHeader(fd, currentFormat);
    if (failed(probe)) return probe;
    return guardedCall([&] {
        // Read without the engine-wide lock: archives need their services here too.
        installArchiveServices();
        // The engine's reader seeks; the caller's file position is put back.
        const off_t position = lseek(fd, 0, SEEK_CUR);
        const int32_t n = storage_apple_readBusiedName(fd, buffer, int32_t(length));
        if (position >= 0) lseek(fd, position, SEEK_SET);
        *engineStatus = n;
        buffer[length - 1] = 0;
        return n < 0 ? TVMTVCResult{2, n} : kSuccess;
    });
}

// `length` counts the text's terminating zero; 0 clears the mark.
TVMTVCResult tvm_tvc_busy_write(int fd, const uint8_t* text, size_t length, int32_t* engineStatus,
                                const TVMTVCOpenControl*) {
    if (engineStatus) *engineStatus = kNoEngineStatus;
    if (!StorageBuildPolicy::allowsContainerMutations()) return kReadOnlyRefusal;
    if (onMainThread()) return kMainThreadRefusal;
    if (!engineStatus || length > size_t(INT32_MAX) || (length > 0 && !text) ||
        (length > 0 && (text[length - 1] != 0 || std::memchr(text, 0, length - 1))))
        return posixResult(EINVAL);
    if (int error = tvm_storage_require_local_descriptor(fd)) return posixResult(error);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return posixResult(probeError());
    if ((flags & O_ACCMODE) != O_RDWR) return posixResult(EBADF);
    struct stat status {};
    if (fstat(fd, &status) != 0) return posixResult(probeError());
    if (!S_ISREG(status.st_mode) || status.st_size < kMarkedHeaderBytes) return posixResult(EINVAL);
    return guardedCall([&] {
        cFileChannel channel(fd, false);
        const char* mark = length > 0 ? reinterpret_cast<const char*>(text) : "";
        const int n = setBusiedName(&channel, mark, length > 0 ? int64_t(length - 1) : 0);
        *engineStatus = n;
        return n < 0 ? TVMTVCResult{2, n} : kSuccess;
    });
}
