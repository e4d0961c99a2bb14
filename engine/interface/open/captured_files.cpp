/*
 * Pins the files of one open by duplicating the caller's descriptors into channels and keeping the
 * status each file had at that moment. Each capture polls for cancellation, checks the descriptor,
 * then fills the set's three vectors in step, so one index means the same file in all of them. The
 * same verification runs at the end of a capture and can be called again once the channels have
 * been read. A failed capture leaves the files taken so far in the set, whose destruction closes
 * their duplicates.
 */
#include "engine/interface/open/captured_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "engine/interface/c/call_frame.h"
#include "engine/interface/open/open_progress.h"

namespace tessarine::bridge {
namespace {

constexpr size_t kMostPrivateKeys = 16;
constexpr int64_t kLargestPrivateKey = 4 * 1024 * 1024;
constexpr int64_t kPrivateKeysTogether = 16 * 1024 * 1024;

// Falls back to EIO so that a failed call can't be reported with error number 0.
int captureError() { return errno != 0 ? errno : EIO; }

TVMTVCResult captureOne(CapturedFiles& set, int fd, OpenProgress* progress) {
    if (progress && progress->poll()) return posixResult(ECANCELED);
    int flags = fcntl(fd, F_GETFL);
    if (int error = tvm_storage_require_read_descriptor(fd)) return posixResult(error);
    if (flags < 0) return posixResult(captureError());
    // A descriptor opened read-write is refused too, with EACCES: only O_RDONLY passes.
    if ((flags & O_ACCMODE) != O_RDONLY) return posixResult(EACCES);
    struct stat status {};
    if (fstat(fd, &status) != 0) return posixResult(captureError());
    if (!S_ISREG(status.st_mode) || status.st_size < 0) return posixResult(EINVAL);
    // The channel gets a descriptor of its own, so closing it leaves the caller's open, and
    // close-on-exec keeps it out of programs started meanwhile.
    int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return posixResult(captureError());
    auto channel = std::make_unique<Channel>(duplicate, static_cast<uint64_t>(status.st_size));
    channel->attachProgress(progress);
    // The raw pointer is taken before the move below empties `channel`; it stays valid because
    // moving the unique_ptr doesn't move the Channel.
    set.pointers.push_back(channel.get());
    set.snapshots.push_back(status);
    set.channels.push_back(std::move(channel));
    return kSuccess;
}

}  // namespace

TVMTVCResult captureDescriptors(CapturedFiles& set, const int32_t* descriptors, size_t count, OpenProgress* progress) {
    if (count > INT32_MAX || (!descriptors && count > 0)) return posixResult(EINVAL);
    for (size_t i = 0; i < count; ++i) {
        TVMTVCResult captured = captureOne(set, descriptors[i], progress);
        if (failed(captured)) return captured;
    }
    // Catches a file that changed while later ones were still being captured.
    return verifyCapturedDescriptors(set);
}

TVMTVCResult capturePrivateKeys(CapturedFiles& set, const int32_t* descriptors, size_t count, OpenProgress* progress) {
    if (count > kMostPrivateKeys || (!descriptors && count > 0)) return posixResult(EINVAL);
    TVMTVCResult captured = captureDescriptors(set, descriptors, count, progress);
    if (failed(captured)) return captured;
    int64_t total = 0;
    // Sizes come from the snapshots, before any key is read here. The loop covers the whole set,
    // so the set should start empty. Four keys of 4 MiB reach exactly 16 MiB and pass; a fifth of
    // 1 byte gives EFBIG.
    for (const struct stat& status : set.snapshots) {
        if (status.st_size < 1 || status.st_size > kLargestPrivateKey) return posixResult(EFBIG);
        total += status.st_size;
        if (total > kPrivateKeysTogether) return posixResult(EFBIG);
    }
    return kSuccess;
}

TVMTVCResult verifyCapturedDescriptors(const CapturedFiles& set) {
    for (size_t i = 0; i < set.channels.size(); ++i) {
        const Channel& channel = *set.channels[i];
        // A read error is reported ahead of a changed file, since it is the more direct cause.
        if (channel.lastError() != 0) return posixResult(channel.lastError());
        struct stat now {};
        if (fstat(channel.descriptor(), &now) != 0) return posixResult(captureError());
        // Status-change time counts as well, so even a chmod after the capture ends in ESTALE.
        if (!sameFileIdentity(now, set.snapshots[i])) return posixResult(ESTALE);
    }
    return kSuccess;
}

}  // namespace tessarine::bridge
