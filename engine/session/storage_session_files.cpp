// The files inside an open storage, by path and by file handle.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "engine/container/api/storage_api.h"
#include "engine/container/storage/storage_funcs.h"
#include "engine/contracts/detached_read_work.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/session/engine_calls.h"
#include "engine/session/storage_session.h"

namespace tessarine {

namespace {

constexpr uint32_t kModeRead = 0x9;
constexpr uint32_t kModeReadWrite = 0xB;
constexpr uint32_t kModeCreateNew = 0x22;
constexpr uint32_t kModeCreateAlways = 0x42;
constexpr int64_t kLargestTransfer = 1024 * 1024;
// An archive read's piece: a quarter of its largest cluster.
constexpr int64_t kYieldingPiece = 128 * 1024;
constexpr int32_t kRecordsPerFill = 64;

// statOf and setStat copy one record over the other with memcpy, which needs equal sizes.
static_assert(sizeof(StorageDirEntry) == sizeof(StorageFileStat));

// The caller holds the locks. Any nonzero engine result gives nullopt, so a lookup that fails for
// another reason looks like an absent path, to missingOrFailed as well.
std::optional<StorageEntry> statOf(int32_t handle, const std::string& path) {
    StorageDirEntry record{};
    uint64_t identity = 0;
    if (storage_apple_getFileStatIdentity(handle, path.c_str(), &record, &identity) != 0) return std::nullopt;
    StorageFileStat stat;
    std::memcpy(&stat, &record, sizeof stat);
    StorageEntry entry = StorageEntry::fromFileStat(stat);
    entry.identity = identity;
    return entry;
}

// A failure on a path that should exist: notFound when it does not.
StorageError missingOrFailed(int32_t handle, const char* operation, const std::string& path, int32_t code) {
    if (!statOf(handle, path)) return StorageError::notFound(path);
    return StorageError::operationFailed(operation, path, code);
}

// Finds the size by seeking to the end, which moves the file's position. Callers seek again before
// a transfer at an offset; the gap filling in write relies on being left at the end.
int64_t sizeOf(int32_t file) {
    int64_t size = storage_apple_seekFile(file, 0, 2);
    if (size < 0) throw StorageError::operationFailed("seek", "", int32_t(size));
    return size;
}

void seekTo(int32_t file, uint64_t offset) {
    int64_t position = storage_apple_seekFile(file, int64_t(offset), 0);
    if (position < 0) throw StorageError::operationFailed("seek", "", int32_t(position));
    // Landing anywhere but at the requested offset is an error too, so that no transfer starts in
    // the wrong place.
    if (uint64_t(position) != offset) throw StorageError::operationFailed("seek", "", -1);
}

// One engine transfer of at most 1 MiB; the count must be between 1 and the chunk.
int64_t transfer(bool write, int32_t file, void* bytes, int64_t chunk) {
    // Cleared so that a value left by an earlier call is not taken for this one's, and saved right
    // after the call, before the diagnostics can change it.
    errno = 0;
    int32_t result = write ? storage_apple_writeFile(file, bytes, 0, uint32_t(chunk))
                           : storage_apple_readFile(file, bytes, 0, uint32_t(chunk));
    int ioErrno = errno;
    const char* operation = write ? "write" : "read";
    if (result < 0) {
        StorageOpenDiagnostics::emit(StorageOpenDiagnostics::transferFailureLine(operation, result, ioErrno), true);
        // A full disk is reported as ENOSPC itself, so that callers can tell it from other engine
        // failures.
        if (write && ioErrno == ENOSPC) throw PlatformError::posix(ENOSPC);
        throw StorageError::operationFailed(operation, "", result);
    }
    // A count of 0 would keep transferAll looping without progress, and one above the chunk would
    // carry it past the buffer.
    if (result == 0 || result > chunk) throw StorageError::operationFailed(operation, "", -1);
    return result;
}

// Continues from the file's current position, so the caller seeks first. A transfer may be shorter
// than asked: the loop goes on by the count it returned. 2.5 MiB takes at least three transfers.
void transferAll(bool write, int32_t file, uint8_t* bytes, int64_t length) {
    for (int64_t done = 0; done < length;)
        done += transfer(write, file, bytes + done, std::min(length - done, kLargestTransfer));
}

void closeFileAt(int32_t file) {
    int32_t result = storage_apple_closeFile(file);
    if (result != 0) throw StorageError::operationFailed("closeFile", "", result);
}

// Whether the session's stream wants to know of the reads it serves (a cloud
// object's): those reads stay under the locks, whole.
bool hintsReads(const std::shared_ptr<StreamBackingBox>& box) {
    return box && dynamic_cast<StorageStreamReadHinting*>(box->backing.get());
}

// Ends one of the reads running without the locks; a close waits for the last.
void endDetachedRun(std::atomic<int>& runs) {
    // fetch_sub returns the value before the subtraction, so 1 means that no run is left.
    if (runs.fetch_sub(1) == 1) runs.notify_all();
}

// Ends a stream's session read on every way out.
class SessionReadHint {
public:
    explicit SessionReadHint(const std::shared_ptr<StreamBackingBox>& box)
        : hinting_(box ? dynamic_cast<StorageStreamReadHinting*>(box->backing.get()) : nullptr) {
        if (hinting_) hinting_->beginSessionRead();
    }
    ~SessionReadHint() {
        if (hinting_) hinting_->endSessionRead();
    }
    SessionReadHint(const SessionReadHint&) = delete;
    SessionReadHint& operator=(const SessionReadHint&) = delete;

private:
    StorageStreamReadHinting* hinting_;
};

}  // namespace

template <class Body>
decltype(auto) StorageSession::framed(Body&& body) const {
    // The session's lock comes before the engine-wide one in both framed and framedRead; the order
    // must stay the same everywhere. Bodies in this file use helpers that take no lock, such as
    // statOf, instead of public methods that would take both again.
    std::lock_guard guard(lock_);
    return session::underEngineLock(std::forward<Body>(body));
}

template <class Body>
decltype(auto) StorageSession::framedRead(Body&& body) const {
    SessionReadLock guard(lock_);
    return session::underEngineLock(std::forward<Body>(body));
}

// To be called inside framed or framedRead: outside the session's lock the handle could change
// right after the check.
void StorageSession::requireHandle() const {
    if (handle_ < 0) throw StorageError::notOpen();
}

void StorageSession::requireOwnFile(StorageFileHandle file) const {
    if (handle_ < 0 || !openFiles_.contains(file.raw)) throw PlatformError::posix(EBADF);
}

void StorageSession::requireWritable() const {
    // Tested before the handle, so a closed read-only session reports readOnly and not notOpen.
    if (isReadOnly_) throw StorageError::readOnly();
    requireHandle();
}

// Its effect comes from the locks: it returns after it has held both, hence after the calls that
// held them before it. The body itself just checks that the storage is open.
void StorageSession::synchronizeGuardedWrites() const {
    session::refuseMainThread();
    framed([&] { requireHandle(); });
}

std::optional<StorageEntry> StorageSession::stat(const std::string& path) const {
    return framed([&]() -> std::optional<StorageEntry> {
        // A closed session gives nullopt instead of throwing, so exists is false for it.
        if (handle_ < 0) return std::nullopt;
        return statOf(handle_, path);
    });
}

bool StorageSession::exists(const std::string& path) const { return stat(path).has_value(); }

std::vector<StorageEntry> StorageSession::list(const std::string& directory) const {
    return framed([&] {
        requireHandle();
        std::string searchPath = directory;
        // "/docs" is searched as "/docs/" and an empty path as "/"; errors keep the caller's
        // spelling.
        if (searchPath.empty() || searchPath.back() != '/') searchPath += '/';
        int32_t search = storage_apple_openDirectory(handle_, searchPath.c_str());
        if (search < 0) throw StorageError::operationFailed("openDirectory", directory, search);
        // Closes the search on every way out, also when a read fails or an entry cannot be stored.
        struct SearchCloser {
            int32_t search;
            ~SearchCloser() { storage_apple_closeDirectory(search); }
        } closer{search};
        std::vector<StorageFileStat> buffer(kRecordsPerFill);
        std::vector<uint64_t> identities(kRecordsPerFill);
        const int32_t bufferBytes = int32_t(buffer.size() * sizeof(StorageFileStat));
        std::vector<StorageEntry> entries;
        for (;;) {
            int32_t got = storage_apple_readDirectoryIdentities(search, buffer.data(), bufferBytes, identities.data());
            if (got < 0) throw StorageError::operationFailed("readDirectory", directory, got);
            // The engine returns bytes, not records: less than one whole record ends the listing.
            // Otherwise the count of records is got divided by the record size, and identities[i]
            // belongs to buffer[i].
            if (got < int32_t(sizeof(StorageFileStat))) break;
            for (int32_t i = 0; i < got / int32_t(sizeof(StorageFileStat)); ++i) {
                StorageEntry entry = StorageEntry::fromFileStat(buffer[size_t(i)]);
                entry.identity = identities[size_t(i)];
                if (entry.name != "." && entry.name != "..") entries.push_back(std::move(entry));
            }
        }
        return entries;
    });
}

void StorageSession::createDirectory(const std::string& path) {
    framed([&] {
        requireWritable();
        int32_t result = storage_apple_createDirectory(handle_, path.c_str());
        if (result == 0) return;
        // The path is looked up after the engine has refused, to tell an existing entry from other
        // failures; a success costs no lookup.
        if (statOf(handle_, path)) throw StorageError::alreadyExists(path);
        throw StorageError::operationFailed("createDirectory", path, result);
    });
}

void StorageSession::createFile(const std::string& path) {
    framed([&] {
        requireWritable();
        // Looked up first so that an existing file is reported as alreadyExists. The open below
        // runs under the same locks, so no other call of this session comes between.
        if (statOf(handle_, path)) throw StorageError::alreadyExists(path);
        int32_t file = storage_apple_openFile(handle_, path.c_str(), kModeCreateNew);
        if (file < 0) throw StorageError::operationFailed("createFile", path, file);
        // Opened just to create the file: the handle is not given out and so does not enter
        // openFiles_.
        closeFileAt(file);
    });
}

void StorageSession::truncateFile(const std::string& path) {
    framed([&] {
        requireWritable();
        int32_t file = storage_apple_openFile(handle_, path.c_str(), kModeCreateAlways);
        if (file < 0) throw StorageError::operationFailed("truncateFile", path, file);
        closeFileAt(file);
    });
}

void StorageSession::remove(const std::string& path) {
    framed([&] {
        requireWritable();
        int32_t result = storage_apple_deleteFile(handle_, path.c_str());
        // The lookup comes after the failure: a path that is gone reads as notFound, while one
        // that exists keeps the engine's code.
        if (result != 0) throw missingOrFailed(handle_, "delete", path, result);
    });
}

void StorageSession::rename(const std::string& source, const std::string& destination) {
    framed([&] {
        requireWritable();
        int32_t result = storage_apple_rename(handle_, source.c_str(), destination.c_str());
        // Just the source is looked up, so a failure caused by the destination is reported as
        // operationFailed with the engine's code.
        if (result != 0) throw missingOrFailed(handle_, "rename", source, result);
    });
}

void StorageSession::setStat(const std::string& path, const StorageEntry& entry) {
    framed([&] {
        requireWritable();
        StorageFileStat stat = entry.fileStat();
        StorageDirEntry record;
        std::memcpy(&record, &stat, sizeof record);
        int32_t result = storage_apple_setFileStat(handle_, path.c_str(), &record);
        if (result != 0) throw StorageError::operationFailed("setFileStat", path, result);
    });
}

StorageFileHandle StorageSession::openFile(const std::string& path, bool writable) {
    return framed([&] {
        // Refused before the engine is asked; a read-only session can still open files for
        // reading.
        if (writable && isReadOnly_) throw StorageError::readOnly();
        requireHandle();
        int32_t file = storage_apple_openFile(handle_, path.c_str(), writable ? kModeReadWrite : kModeRead);
        if (file < 0) throw missingOrFailed(handle_, "openFile", path, file);
        // The set may fail to allocate. The caller has no handle yet, so the file is closed here
        // or it would stay open in the engine.
        try {
            openFiles_.insert(file);
        } catch (...) {
            storage_apple_closeFile(file);
            throw;
        }
        return StorageFileHandle{file};
    });
}

void StorageSession::closeFile(StorageFileHandle file) {
    framed([&] {
        requireOwnFile(file);
        // Forgotten before the engine closes it: even when that close fails, the number is no
        // longer this session's, and a second closeFile gets EBADF instead of reaching a file that
        // has since been given the same number.
        openFiles_.erase(file.raw);
        closeFileAt(file.raw);
    });
}

uint64_t StorageSession::fileSize(StorageFileHandle file) const {
    return framed([&] {
        requireOwnFile(file);
        return uint64_t(sizeOf(file.raw));
    });
}

void StorageSession::resizeFile(StorageFileHandle file, uint64_t size) {
    framed([&] {
        requireOwnFile(file);
        requireWritable();
        uint64_t current = uint64_t(sizeOf(file.raw));
        // Can shorten a file but not lengthen it; an equal size returns without an engine call.
        // Growing is done by write, which fills the gap with zeros.
        if (size > current) throw StorageError::invalidArgument("resize past the end of the file");
        if (size == current) return;
        int32_t result = storage_apple_setEndOfFile(file.raw, size);
        if (result != 0) throw StorageError::operationFailed("setEndOfFile", "", result);
    });
}

int64_t StorageSession::read(StorageFileHandle file, uint64_t offset, void* buffer, int64_t length) const {
    // An archive deciphers and inflates whole clusters, which then wait in
    // its cache: on a read-only archive over a local source, which no read
    // changes, a long read goes in pieces that cost nothing more, and a call
    // waiting for the locks (a listing's) goes between them. A container's
    // smaller piece would be a smaller read of its file, and a stream's
    // reads are hinted whole.
    //
    // The decode of a large cluster a piece needs runs without the locks, so
    // that the calls and the other files' reads go on meanwhile; the piece
    // then finds it in the cache.
    auto* bytes = static_cast<uint8_t*>(buffer);
    // Kept across turns, as is the work: each pass of the loop below is one turn of the locks. The
    // body returns true when the read is over, and false to let a waiting call in or to run
    // detached work, after which the next pass goes on from here.
    int64_t done = 0;
    std::unique_ptr<iDetachedReadWork> work;
    for (;;) {
        const bool finished = framedRead([&] {
            // A file closed between pieces ends the read with what it got.
            if ((done > 0 || work) && (handle_ < 0 || !openFiles_.contains(file.raw))) return true;
            // Reached on the first pass or with the file still open, so EBADF is thrown for a
            // handle that was bad from the start and not for one closed midway.
            requireOwnFile(file);
            const bool adopted = work != nullptr;
            if (adopted) storage_apple_adoptReadWork(file.raw, std::move(work));
            SessionReadHint hint(streamBox_);
            const uint64_t size = uint64_t(sizeOf(file.raw));
            // The position is worked out again in each turn, since other calls may have moved the
            // file's own position in between.
            const uint64_t at = offset + uint64_t(done);
            if (size == 0 || at >= size || length - done <= 0) return true;
            // A count within the buffer, not an offset in the file: offset 100 and length 50 in a
            // file of 120 bytes give 20.
            const int64_t end = done + int64_t(std::min<uint64_t>(uint64_t(length - done), size - at));
            // The stream box goes with a close: read under the locks.
            const bool pieces = isReadOnly_ && !hintsReads(streamBox_) &&
                                storage_apple_getOpenedStorageType(handle_) == kStorageTypeArchive;
            const int64_t piece = pieces ? kYieldingPiece : kLargestTransfer;
            seekTo(file.raw, at);
            // The first piece after an adopted decode is not detached again. Each decode is thus
            // followed by a transfer that moves the read forward, even if the cache drops the
            // cluster; otherwise the loop could decode the same cluster without end.
            for (bool first = true; done < end; first = false) {
                const int64_t n = std::min(end - done, piece);
                // A cluster just adopted that the cache did not keep is decoded here.
                if (pieces && !(first && adopted) && (work = storage_apple_detachReadWork(file.raw, uint32_t(n)))) {
                    // Raised before the turn ends, so the run is already counted when another call
                    // gets the locks.
                    detachedRuns_.fetch_add(1);
                    return false;
                }
                done += transfer(false, file.raw, bytes + done, n);
                // Gives up the locks between pieces when a call is waiting and bytes are left;
                // with nobody waiting, the read goes on in the same turn.
                if (pieces && done < end && lock_.callWaiting()) return false;
            }
            return true;
        });
        if (finished) return done;
        if (work) {
            work->run();
            endDetachedRun(detachedRuns_);
        }
    }
}

StorageSession::FirstRead StorageSession::readFirst(const std::string& path, uint64_t offset, void* buffer,
                                                    int64_t length) {
    // Lives on the caller's stack, though another thread may serve it. Its references and the
    // buffer stay valid because the caller sleeps in run until the request has been served.
    struct Pending final : SharedTurns::Request {
        Pending(StorageSession& session, const std::string& path, uint64_t offset, void* buffer, int64_t length,
                bool mayDetach)
            : session(session), path(path), offset(offset), buffer(buffer), length(length), mayDetach(mayDetach) {}
        void serve() noexcept override {
            // serve may not throw, and the error belongs to the thread that asked, not to the one
            // serving: it is kept here and rethrown by readFirst.
            try {
                result = session.readFirstInTurn(path, offset, buffer, length, mayDetach ? &detached : nullptr);
            } catch (...) {
                error = std::current_exception();
            }
        }
        StorageSession& session;
        const std::string& path;
        const uint64_t offset;
        void* const buffer;
        const int64_t length;
        const bool mayDetach;
        FirstRead result;
        std::unique_ptr<iDetachedReadWork> detached;
        std::exception_ptr error;
    };
    // At most two rounds: the second passes no place for detached work, so it cannot come back
    // with any.
    for (bool mayDetach = true;; mayDetach = false) {
        Pending pending(*this, path, offset, buffer, length, mayDetach);
        // The whole batch, which may hold several threads' requests, runs within this one
        // framedRead.
        firstReads_.run(pending, [&](auto&& batch) { framedRead(batch); });
        if (pending.error) std::rethrow_exception(pending.error);
        // The work is run by the thread that asked, after the shared turn, so the reads of one
        // batch can decode side by side instead of one after another on the serving thread.
        if (!pending.detached || readDetached(*pending.detached, buffer, uint64_t(pending.result.count)))
            return pending.result;
        // A read the work could not give is made under the locks.
    }
}

bool StorageSession::readDetached(iDetachedReadWork& work, void* buffer, uint64_t count) {
    // Counted from the turn that gave the work to here, however this ends.
    struct Ended {
        std::atomic<int>& runs;
        ~Ended() { endDetachedRun(runs); }
    } ended{detachedRuns_};
    work.run();
    // The count fits 32 bits: work is handed out just for files smaller than kOneTurnRead.
    return work.copyRead(buffer, uint32_t(count));
}

StorageSession::FirstRead StorageSession::readFirstInTurn(const std::string& path, uint64_t offset, void* buffer,
                                                          int64_t length,
                                                          std::unique_ptr<iDetachedReadWork>* detached) {
    requireHandle();
    const int32_t file = storage_apple_openFile(handle_, path.c_str(), kModeRead);
    if (file < 0) throw missingOrFailed(handle_, "openFile", path, file);
    FirstRead first;
    try {
        const uint64_t size = uint64_t(sizeOf(file));
        // An offset at or past the end leaves 0 instead of wrapping around. In a file of 10000
        // bytes, offset 4000 leaves 6000: a length of 8192 reads them in this turn, a length of
        // 4096 gets the file opened and nothing read.
        const uint64_t left = offset < size ? size - offset : 0;
        if (size >= uint64_t(kOneTurnRead) || left > uint64_t(length)) {
            // From here the handle is the caller's to close through closeFile, like one from
            // openFile.
            openFiles_.insert(file);
            first.opened = StorageFileHandle{file};
            return first;
        }
        SessionReadHint hint(streamBox_);
        if (left > 0) {
            seekTo(file, offset);
            // A read-only storage's file whose read the engine can hand out
            // (a container's sectors, an archive's cluster decode) is read
            // after the turn, without the locks, while the other readers'
            // turns go on: the read and its decipher were a third of the
            // turn, and with a cold disk most of it.
            if (!detached || !isReadOnly_ || hintsReads(streamBox_) ||
                !(*detached = storage_apple_detachRead(file, uint32_t(left))))
                transferAll(false, file, static_cast<uint8_t*>(buffer), int64_t(left));
        }
        first.count = int64_t(left);
    } catch (...) {
        // The result of this close is ignored so that the first error is the one thrown.
        storage_apple_closeFile(file);
        throw;
    }
    // Outside the try block, so that a failing close is not followed by a second close of the same
    // number. It also comes before the count below: when it throws, no run has been counted, and
    // readFirst rethrows before it would run the work.
    closeFileAt(file);
    // Counted while the locks are still held, so that a close cannot come between.
    if (detached && *detached) detachedRuns_.fetch_add(1);
    return first;
}

int64_t StorageSession::write(StorageFileHandle file, uint64_t offset, const void* buffer, int64_t length) {
    return framed([&]() -> int64_t {
        requireOwnFile(file);
        requireWritable();
        constexpr uint64_t kLargestOffset = 0x7FFFFFFFFFFFFFFFull;
        // The order matters: the offset is checked before it is subtracted, and the length's sign
        // before its cast, so neither can wrap into a value that passes.
        if (offset > kLargestOffset || length < 0 || uint64_t(length) > kLargestOffset - offset)
            throw StorageError::invalidArgument("write range exceeds signed engine offsets");
        if (length == 0) return 0;
        uint64_t size = uint64_t(sizeOf(file.raw));
        // A write past the end fills the gap with zeros first: size 100 and offset 300 write 200
        // of them. There is no seek because sizeOf has just left the position at the end, so no
        // call that moves it may come between. The zero buffer holds at most 1 MiB and is reused
        // for longer gaps.
        if (offset > size) {
            std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(offset - size, kLargestTransfer)));
            for (uint64_t gap = offset - size; gap > 0;)
                gap -= uint64_t(transfer(true, file.raw, zeros.data(), int64_t(std::min<uint64_t>(gap, zeros.size()))));
        }
        auto* bytes = static_cast<uint8_t*>(const_cast<void*>(buffer));
        // The size is taken again for an archive, since filling the gap may have made the file
        // longer.
        if (storage_apple_getOpenedStorageType(handle_) == kStorageTypeArchive)
            return writeArchiveRange(file.raw, offset, bytes, length, uint64_t(sizeOf(file.raw)));
        seekTo(file.raw, offset);
        transferAll(true, file.raw, bytes, length);
        return length;
    });
}

// Each chunk the range touches is read, patched and written back. Offset 700 KiB, length 100 KiB,
// file of 900 KiB: the chunk starts at 512 KiB and ends at 900 KiB; its 388 KiB are read, the new
// bytes go in 188 KiB from its start, and all 388 KiB are written. The current size must be at
// least the offset, which write ensures by filling the gap.
int64_t StorageSession::writeArchiveRange(int32_t file, uint64_t offset, const uint8_t* bytes, int64_t length,
                                          uint64_t currentSize) {
    constexpr uint64_t kChunk = 512 * 1024;
    const uint64_t end = offset + uint64_t(length);
    const uint64_t total = std::max(currentSize, end);
    std::vector<uint8_t> chunk;
    // The mask rounds down to a multiple of the chunk, which works because the chunk is a power of
    // two.
    for (uint64_t chunkStart = offset & ~(kChunk - 1); chunkStart < end;) {
        // Cut at the final size, so rewriting the last chunk does not make the file longer than
        // the old size or the end of the range.
        uint64_t chunkEnd = std::min(total, chunkStart + kChunk);
        uint64_t lower = std::max(chunkStart, offset);
        uint64_t upper = std::min(end, chunkEnd);
        chunk.assign(size_t(chunkEnd - chunkStart), 0);
        // A chunk the new bytes fill completely needs no read. Otherwise the read below stops at
        // the current end of the file, as asking for more would return 0 bytes and be taken for an
        // error.
        bool covered = offset <= chunkStart && chunkEnd <= end;
        if (chunkStart < currentSize && !covered) {
            seekTo(file, chunkStart);
            transferAll(false, file, chunk.data(), int64_t(std::min(chunkEnd, currentSize) - chunkStart));
        }
        std::memcpy(chunk.data() + (lower - chunkStart), bytes + (lower - offset), size_t(upper - lower));
        // Needed even after the read above, which has moved the position past the bytes to be
        // rewritten.
        seekTo(file, chunkStart);
        transferAll(true, file, chunk.data(), int64_t(chunk.size()));
        chunkStart = chunkEnd;
    }
    return length;
}

// Open, size, read and close are separate turns of the locks, so the file may change in between: a
// read that comes back shorter than the size is an error, not a shorter result.
std::vector<uint8_t> StorageSession::readFile(const std::string& path) {
    StorageFileHandle file = openFile(path, false);
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(size_t(fileSize(file)));
        if (!bytes.empty() && read(file, 0, bytes.data(), int64_t(bytes.size())) < int64_t(bytes.size()))
            throw StorageError::operationFailed("read", path, -1);
    } catch (...) {
        // An error from this close is dropped so that the original one reaches the caller. On the
        // normal path the close stands outside the try, and its error is thrown.
        try {
            closeFile(file);
        } catch (...) {
        }
        throw;
    }
    closeFile(file);
    return bytes;
}

void StorageSession::writeFile(const std::string& path, std::span<const uint8_t> bytes) {
    // The steps take the locks one by one. If the path appears after this check, createFile
    // refuses it with alreadyExists instead of emptying it.
    if (exists(path))
        truncateFile(path);
    else
        createFile(path);
    StorageFileHandle file = openFile(path, true);
    try {
        // With no bytes to write, the emptied or new file is the result.
        if (!bytes.empty()) {
            int64_t written = write(file, 0, bytes.data(), int64_t(bytes.size()));
            if (written != int64_t(bytes.size())) throw StorageError::operationFailed("write", path, int32_t(written));
        }
    } catch (...) {
        try {
            closeFile(file);
        } catch (...) {
        }
        throw;
    }
    closeFile(file);
}

}  // namespace tessarine
