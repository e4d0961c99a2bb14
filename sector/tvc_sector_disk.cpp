/*
 * Opens an encrypted container through the engine's C interface and gives locked, byte-addressed
 * access to the volume inside. The open functions hand one engine call, picked by whether private
 * keys were given, to a shared routine that turns its result into a disk, a failure or a
 * cancellation. When the container is reached through a source object, the engine calls back into
 * that object, and an error thrown there is parked in a box so that the outer call can attach it
 * to its own failure. The disk holds that box until its engine handle is closed.
 */
#include "sector/tvc_sector_disk.h"

#include <cerrno>
#include <limits>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "engine/interface/errors/tvc_sector_failure.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

constexpr TVMTVCResult kSuccess{0, 0};

// Called before the lock is taken, so the main thread never waits behind a worker that holds the
// lock across slow engine I/O.
void refuseDiskOnMainThread() {
    if (MainThread::isCurrent()) throw PlatformError::posix(EDEADLK);
}

// A POSIX-domain error answers its own code, anything else EIO.
int32_t mappedCode(const Error& error) {
    return error.errorDomain() == kPOSIXErrorDomain ? int32_t(error.errorCode()) : EIO;
}

// Runs one source call; a thrown error is kept in the box and answered as its code.
template <class Call>
int32_t sourceCall(TVCSectorDisk::SourceBox& box, Call&& call) {
    // The engine's callback can answer only an int32_t, so a throw must end here. If the source
    // throws a POSIX ENOSPC, the callback answers ENOSPC and the box keeps a copy of the whole
    // error for the outer call to attach.
    try {
        return call();
    } catch (const Error& error) {
        box.error = error.copy();
        return mappedCode(error);
    } catch (...) {
        // Anything that is not an Error has no code or details to carry over, so both the box and
        // the answer become a plain EIO.
        box.error = PlatformError::posix(EIO).copy();
        return EIO;
    }
}

int32_t readCallback(void* context, uint64_t offset, void* destination, size_t count, size_t* delivered) {
    // A null destination passes only with a zero count. The upper bound keeps the count within
    // what a signed ssize_t can express.
    if (!context || !delivered || count > size_t(std::numeric_limits<ssize_t>::max()) || (!destination && count))
        return EINVAL;
    *delivered = 0;
    // The context is the raw SourceBox pointer that readOnlyIO stored, so the box must outlive
    // every callback.
    auto& box = *static_cast<TVCSectorDisk::SourceBox*>(context);
    return sourceCall(box, [&]() -> int32_t {
        const size_t read = box.source->read(destination, count, offset);
        // A source claiming more than was asked is not believed: with count 4096 and an answer of
        // 5000 the callback returns EIO, and delivered keeps the 0 set above. A shorter read is
        // passed on as it is.
        if (read > count) return EIO;
        *delivered = read;
        return 0;
    });
}

int32_t verifyCallback(void* context) {
    if (!context) return EINVAL;
    auto& box = *static_cast<TVCSectorDisk::SourceBox*>(context);
    return sourceCall(box, [&]() -> int32_t {
        // Verification has no result of its own: returning normally means success, and a throw
        // becomes the code picked by sourceCall.
        box.source->verify();
        return 0;
    });
}

int32_t writeCallback(void* context, uint64_t offset, const void* source, size_t count, size_t* written) {
    if (!context || !written || count > size_t(std::numeric_limits<ssize_t>::max()) || (!source && count))
        return EINVAL;
    *written = 0;
    auto& box = *static_cast<TVCSectorDisk::SourceBox*>(context);
    // The box holds its source by the read-only base type, so writing needs a checked downcast. A
    // source that is not writable gets EROFS, with no error parked in the box.
    auto* writable = dynamic_cast<TVCReadWriteSource*>(box.source.get());
    if (!writable) return EROFS;
    return sourceCall(box, [&]() -> int32_t {
        const size_t done = writable->write(source, count, offset);
        // Same rule as for reads: a count above the request is refused, and written stays 0.
        if (done > count) return EIO;
        *written = done;
        return 0;
    });
}

int32_t synchronizeCallback(void* context) {
    if (!context) return EINVAL;
    auto& box = *static_cast<TVCSectorDisk::SourceBox*>(context);
    auto* writable = dynamic_cast<TVCReadWriteSource*>(box.source.get());
    if (!writable) return EROFS;
    // Reached only with a writable source; a failed flush is parked in the box like a failed
    // write, so synchronize() and close() can attach it.
    return sourceCall(box, [&]() -> int32_t {
        writable->synchronize();
        return 0;
    });
}

// An empty span may still carry a non-null address, so emptiness is turned into an explicit null
// pointer for the engine.
const uint8_t* passwordAddress(std::span<const uint8_t> password) {
    return password.empty() ? nullptr : password.data();
}

std::optional<Uuid> diagnosticOf(const TVCSectorOpenCancellation* token) {
    return token ? std::optional<Uuid>(token->diagnosticID()) : std::nullopt;
}

}  // namespace

// What every open shares: the engine call with the token lent, then the
// result turned into a disk, a failure or a cancellation.
struct SectorDiskOpening {
    // The callable receives the cancellation control and the addresses of the slot and info that
    // it must fill. The box is null for opens from a descriptor, where no source can leave an
    // error behind.
    template <class EngineCall>
    static std::shared_ptr<TVCSectorDisk> run(const TVCSectorOpenCancellation* token,
                                              std::shared_ptr<TVCSectorDisk::SourceBox> box, bool readOnly,
                                              EngineCall&& call) {
        TVMTVCDisk* slot = nullptr;
        TVMTVCProbeInfo info{};
        const TVMTVCResult result =
            withOptionalControl(token, [&](const TVMTVCOpenControl* control) { return call(control, &slot, &info); });
        if (!(result == kSuccess)) {
            // Both halves are needed: ECANCELED counts as a cancellation only if this token was
            // really cancelled. Without a token, or with one not cancelled, the same result is
            // reported as an ordinary failure.
            if (result == TVMTVCResult{1, ECANCELED} && token && token->isCancelled()) throw CancellationError();
            throw TVCSectorFailure(result, box ? box->error : nullptr, diagnosticOf(token));
        }
        // The token can be cancelled after the engine has already succeeded. No disk owns the slot
        // yet, so it must be closed here or the handle would leak; the caller sees a cancellation
        // only if that close succeeds.
        if (token && token->isCancelled()) {
            const TVMTVCResult closed = tvm_tvc_probe_close(&slot);
            if (closed == kSuccess) throw CancellationError();
            throw TVCSectorFailure(closed);
        }
        // The constructor is private and reachable through friendship, which std::make_shared does
        // not have, hence the plain new.
        std::shared_ptr<TVCSectorDisk> disk(new TVCSectorDisk());
        disk->handle_ = slot;
        // From here the disk shares ownership of the callback context, so the source lives on
        // after the opening function returns.
        disk->sourceBox_ = std::move(box);
        disk->geometry_ = TVCSectorGeometry::fromProbeInfo(info);
        disk->readOnly_ = readOnly;
        return disk;
    }

    // Stores a bare pointer to the box and takes the source's length once, at opening. The caller
    // must keep the box alive for as long as the engine may call back.
    static TVMTVCReadOnlyIO readOnlyIO(TVCSectorDisk::SourceBox& box) {
        return TVMTVCReadOnlyIO{&box, box.source->length(), &readCallback, &verifyCallback};
    }
};

std::shared_ptr<TVCSectorDisk> TVCSectorDisk::open(int32_t fd, const Credentials& credentials, bool readOnly,
                                                   const Protection& protecting,
                                                   const TVCSectorOpenCancellation* cancellation) {
    refuseDiskOnMainThread();
    // Protection makes sense only for writing, so asking for it on a read-only open is an invalid
    // argument (EINVAL), while on a writable open it is unsupported (ENOTSUP).
    if (readOnly && !protecting.empty()) throw PlatformError::posix(EINVAL);
    // Hidden-part protection is not offered by this disk.
    if (!protecting.empty()) throw PlatformError::posix(ENOTSUP);
    const auto& c = credentials;
    return SectorDiskOpening::run(
        cancellation, nullptr, readOnly,
        [&](const TVMTVCOpenControl* control, TVMTVCDisk** slot, TVMTVCProbeInfo* info) {
            // The private-key call also takes the key files, so the two kinds can be combined; its
            // -1 fills the place where openWithHeaderBackup passes the backup's descriptor.
            if (c.privateKeys.empty())
                return tvm_tvc_disk_open_key_files(fd, readOnly ? 1 : 0, passwordAddress(c.password), c.password.size(),
                                                   c.keyFiles.data(), c.keyFiles.size(), control, slot, info);
            return tvm_tvc_disk_open_private_keys(fd, readOnly ? 1 : 0, passwordAddress(c.password), c.password.size(),
                                                  c.keyFiles.data(), c.keyFiles.size(), c.privateKeys.data(),
                                                  c.privateKeys.size(), -1, control, slot, info);
        });
}

std::shared_ptr<TVCSectorDisk> TVCSectorDisk::openWithHeaderBackup(int32_t fd, const Credentials& credentials,
                                                                   int32_t headerBackupFd,
                                                                   const TVCSectorOpenCancellation* cancellation) {
    refuseDiskOnMainThread();
    const auto& c = credentials;
    return SectorDiskOpening::run(
        cancellation, nullptr, true, [&](const TVMTVCOpenControl* control, TVMTVCDisk** slot, TVMTVCProbeInfo* info) {
            // Without private keys a dedicated backup call is used. With them, the general
            // private-key call serves, with its read-only flag fixed at 1 and the backup
            // descriptor in place of -1.
            if (c.privateKeys.empty())
                return tvm_tvc_probe_open_backup(fd, passwordAddress(c.password), c.password.size(), c.keyFiles.data(),
                                                 c.keyFiles.size(), headerBackupFd, control, slot, info);
            return tvm_tvc_disk_open_private_keys(fd, 1, passwordAddress(c.password), c.password.size(),
                                                  c.keyFiles.data(), c.keyFiles.size(), c.privateKeys.data(),
                                                  c.privateKeys.size(), headerBackupFd, control, slot, info);
        });
}

std::shared_ptr<TVCSectorDisk> TVCSectorDisk::open(std::shared_ptr<TVCReadOnlySource> source,
                                                   const Credentials& credentials,
                                                   const TVCSectorOpenCancellation* cancellation) {
    refuseDiskOnMainThread();
    // The box must exist before the io record, which points into it, and it starts with no error.
    auto box = std::make_shared<SourceBox>(SourceBox{std::move(source), nullptr});
    const TVMTVCReadOnlyIO io = SectorDiskOpening::readOnlyIO(*box);
    const auto& c = credentials;
    return SectorDiskOpening::run(
        cancellation, box, true, [&](const TVMTVCOpenControl* control, TVMTVCDisk** slot, TVMTVCProbeInfo* info) {
            if (c.privateKeys.empty())
                return tvm_tvc_probe_open_io_key_files(&io, passwordAddress(c.password), c.password.size(),
                                                       c.keyFiles.data(), c.keyFiles.size(), control, slot, info);
            return tvm_tvc_probe_open_io_private_keys(&io, passwordAddress(c.password), c.password.size(),
                                                      c.keyFiles.data(), c.keyFiles.size(), c.privateKeys.data(),
                                                      c.privateKeys.size(), -1, control, slot, info);
        });
}

std::shared_ptr<TVCSectorDisk> TVCSectorDisk::openWithHeaderBackup(std::shared_ptr<TVCReadOnlySource> source,
                                                                   const Credentials& credentials,
                                                                   int32_t headerBackupFd,
                                                                   const TVCSectorOpenCancellation* cancellation) {
    refuseDiskOnMainThread();
    auto box = std::make_shared<SourceBox>(SourceBox{std::move(source), nullptr});
    const TVMTVCReadOnlyIO io = SectorDiskOpening::readOnlyIO(*box);
    const auto& c = credentials;
    return SectorDiskOpening::run(
        cancellation, box, true, [&](const TVMTVCOpenControl* control, TVMTVCDisk** slot, TVMTVCProbeInfo* info) {
            if (c.privateKeys.empty())
                return tvm_tvc_probe_open_io_backup(&io, passwordAddress(c.password), c.password.size(),
                                                    c.keyFiles.data(), c.keyFiles.size(), headerBackupFd, control, slot,
                                                    info);
            return tvm_tvc_probe_open_io_private_keys(&io, passwordAddress(c.password), c.password.size(),
                                                      c.keyFiles.data(), c.keyFiles.size(), c.privateKeys.data(),
                                                      c.privateKeys.size(), headerBackupFd, control, slot, info);
        });
}

std::shared_ptr<TVCSectorDisk> TVCSectorDisk::openWritable(std::shared_ptr<TVCReadWriteSource> source,
                                                           const Credentials& credentials, const Protection& protecting,
                                                           const TVCSectorOpenCancellation* cancellation) {
    refuseDiskOnMainThread();
    // Asked before any engine call, so a source that has the writable type but currently refuses
    // writes fails early with EROFS.
    if (!source->isWritable()) throw PlatformError::posix(EROFS);
    auto box = std::make_shared<SourceBox>(SourceBox{source, nullptr});
    // Reading and verifying work just as in a read-only open; only the write and synchronize
    // callbacks are added to the same context.
    const TVMTVCReadOnlyIO readPart = SectorDiskOpening::readOnlyIO(*box);
    const TVMTVCReadWriteIO io{readPart.context, readPart.length, readPart.read,
                               readPart.verify,  &writeCallback,  &synchronizeCallback};
    if (!protecting.empty()) throw PlatformError::posix(ENOTSUP);
    const auto& c = credentials;
    return SectorDiskOpening::run(
        cancellation, box, false, [&](const TVMTVCOpenControl* control, TVMTVCDisk** slot, TVMTVCProbeInfo* info) {
            if (c.privateKeys.empty())
                return tvm_tvc_disk_open_rw_io_key_files(&io, passwordAddress(c.password), c.password.size(),
                                                         c.keyFiles.data(), c.keyFiles.size(), control, slot, info);
            return tvm_tvc_disk_open_rw_io_private_keys(&io, passwordAddress(c.password), c.password.size(),
                                                        c.keyFiles.data(), c.keyFiles.size(), c.privateKeys.data(),
                                                        c.privateKeys.size(), control, slot, info);
        });
}

TVCSectorDisk::~TVCSectorDisk() {
    // A null handle means close() has already succeeded, so there is nothing to queue.
    if (!handle_) return;
    // The engine close may block on I/O: it runs on the utility queue, and the
    // source stays alive until it has.
    utilityQueue().async([handle = handle_, box = std::move(sourceBox_)]() mutable {
        // Works on the closure's own copy of the handle, since the disk object is gone by the time
        // this runs.
        tvm_tvc_probe_close(&handle);
        box.reset();
    });
}

// Hands over the parked error and clears it in one step, so one error is never reported twice.
// Gives null for a disk opened from a descriptor, which has no box.
std::shared_ptr<const Error> TVCSectorDisk::takeSourceError() {
    return sourceBox_ ? std::exchange(sourceBox_->error, nullptr) : nullptr;
}

size_t TVCSectorDisk::read(std::span<uint8_t> buffer, uint64_t offset) {
    refuseDiskOnMainThread();
    std::lock_guard guard(lock_);
    if (!handle_) throw PlatformError::posix(EBADF);
    // Drops anything left by an earlier call. Otherwise an error parked during a read that still
    // succeeded could be attached to a later, unrelated failure.
    takeSourceError();
    uint64_t count = 0;
    const TVMTVCResult result =
        tvm_tvc_probe_read(handle_, offset, buffer.empty() ? nullptr : buffer.data(), buffer.size(), &count);
    if (!(result == kSuccess)) throw TVCSectorFailure(result, takeSourceError());
    return size_t(count);
}

size_t TVCSectorDisk::write(std::span<const uint8_t> buffer, uint64_t offset) {
    refuseDiskOnMainThread();
    std::lock_guard guard(lock_);
    // The handle is tested under the lock, because a close() on another thread may have cleared it
    // while this call waited.
    if (!handle_) throw PlatformError::posix(EBADF);
    takeSourceError();
    size_t count = 0;
    const TVMTVCResult result =
        tvm_tvc_probe_write(handle_, offset, buffer.empty() ? nullptr : buffer.data(), buffer.size(), &count);
    if (!(result == kSuccess)) throw TVCSectorFailure(result, takeSourceError());
    return count;
}

void TVCSectorDisk::synchronize() {
    refuseDiskOnMainThread();
    std::lock_guard guard(lock_);
    if (!handle_) throw PlatformError::posix(EBADF);
    // Clears the box before the flush, for the same reason as in read().
    takeSourceError();
    const TVMTVCResult result = tvm_tvc_probe_sync(handle_);
    if (!(result == kSuccess)) throw TVCSectorFailure(result, takeSourceError());
}

void TVCSectorDisk::close() {
    refuseDiskOnMainThread();
    std::lock_guard guard(lock_);
    // A read-only disk has nothing to flush, and a closed one has no handle to flush.
    if (handle_ && !readOnly_) {
        takeSourceError();
        const TVMTVCResult flushed = tvm_tvc_probe_sync(handle_);
        // The handle stays open: a later close or the release still closes it.
        if (!(flushed == kSuccess)) throw TVCSectorFailure(flushed, takeSourceError());
    }
    // The handle and the box are dropped only after the engine reports success. If the close
    // fails, the box stays, so a handle still in place keeps a valid callback context.
    const TVMTVCResult closed = tvm_tvc_probe_close(&handle_);
    if (!(closed == kSuccess)) throw TVCSectorFailure(closed);
    handle_ = nullptr;
    sourceBox_.reset();
}

TVMNTFSInspection TVCSectorDisk::inspectNTFSReadOnly() {
    refuseDiskOnMainThread();
    std::lock_guard guard(lock_);
    // Inspection is confined to disks opened read-only; a writable disk and a closed one both get
    // EROFS.
    if (!readOnly_ || !handle_) throw PlatformError::posix(EROFS);
    TVMNTFSInspection record{};
    const TVMTVCResult result = tvm_tvc_probe_inspect_ntfs(handle_, &record);
    if (!(result == kSuccess)) throw TVCSectorFailure(result);
    return record;
}

void TVCSectorDisk::initializeEmptyFileSystem(const TVMTVCReadOnlyIO& image,
                                              const TVCSectorOpenCancellation* cancellation) {
    refuseDiskOnMainThread();
    std::lock_guard guard(lock_);
    // A closed disk is reported as EBADF before its mode is looked at, so EROFS here means an open
    // disk that is read-only.
    if (!handle_) throw PlatformError::posix(EBADF);
    if (readOnly_) throw PlatformError::posix(EROFS);
    const TVMTVCResult result = withOptionalControl(cancellation, [&](const TVMTVCOpenControl* control) {
        return tvm_tvc_probe_initialize_filesystem(handle_, &image, control);
    });
    // Same double test as when opening, but the handle is left in place: cancelling the
    // initialization does not close the disk.
    if (result == TVMTVCResult{1, ECANCELED} && cancellation && cancellation->isCancelled()) throw CancellationError();
    if (!(result == kSuccess)) throw TVCSectorFailure(result);
}

}  // namespace tessarine
