/*
 * Vets a container file and records what it found. inspect() resolves the path, looks at the file
 * by path, opens it, looks through the descriptor, then looks by path once more. The three looks
 * must agree, which ties the path to the opened file and shows that its recorded state held still
 * meanwhile. The result is filled from the descriptor's look, and the descriptor closes on return.
 */
#include "engine/interface/sources/storage_source_access.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/errors/platform_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "platform/files/file_attributes.h"
#include "platform/files/unique_fd.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

// Shared by the whole process and read by inspect() without a lock, so set it only while no
// inspection runs.
std::function<void()> inspectionPause;

[[noreturn]] void failSourceAccess(int code) { throw PlatformError::posix(code); }
[[noreturn]] void fail(StorageSourceAccessError::Kind kind) { throw StorageSourceAccessError(kind); }

bool sameTime(const statx_timestamp& a, const statx_timestamp& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What is compared between the looks at one file.
struct FileLook {
    uint64_t device = 0, inode = 0, size = 0;
    uint32_t mode = 0;
    statx_timestamp modified{}, changed{}, born{};
    bool hasBirth = false;

    // Whether a birth time exists must match too; when neither look has one, the times are not
    // compared.
    bool sameAs(const FileLook& o) const {
        // Changing a file's flags changes its status-change time, so the flags
        // are covered by the time comparison.
        return device == o.device && inode == o.inode && size == o.size && mode == o.mode &&
               sameTime(modified, o.modified) && sameTime(changed, o.changed) && hasBirth == o.hasBirth &&
               (!hasBirth || sameTime(born, o.born));
    }
};

// With AT_EMPTY_PATH and an empty path this describes dirfd itself, otherwise the file at the
// path.
FileLook look(int dirfd, const char* path, int flags) {
    struct statx status {};
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) failSourceAccess(errno);
    FileLook out;
    out.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    out.inode = status.stx_ino;
    out.size = status.stx_size;
    out.mode = status.stx_mode;
    out.modified = status.stx_mtime;
    out.changed = status.stx_ctime;
    // The kernel sets this bit only when the file system supplied a birth time, so the field is
    // not read without it.
    out.hasBirth = status.stx_mask & STATX_BTIME;
    if (out.hasBirth) out.born = status.stx_btime;
    return out;
}

// Links are resolved once, up front, so the later O_NOFOLLOW opens reject only a final link put
// there afterwards. realpath allocates the buffer when given null, hence the free deleter.
std::string resolvedPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) failSourceAccess(errno);
    return resolved.get();
}

// A read-write request is refused for an immutable or append-only file.
void requireWritableFlags(const std::string& path) {
    // Opened read-only on purpose: opening an immutable file for writing would fail with a plain
    // permission error before its flags could be read and the specific reason given.
    int probe = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) failSourceAccess(errno);
    unsigned flags = 0;
    int error = fileInodeFlags(probe, flags);
    ::close(probe);
    if (error != 0) return;  // a file system without such flags locks nothing
    // A file with both flags is reported as locked, because this test comes first.
    if (flags & FS_IMMUTABLE_FL) fail(StorageSourceAccessError::Kind::locked);
    if (flags & FS_APPEND_FL) fail(StorageSourceAccessError::Kind::appendOnly);
}

}  // namespace

// Texts that name a place of another platform, with the Linux counterpart in
// the same sentence (the lock is the inode's immutable flag here):
//
// | was                        | here                          |
// |----------------------------|-------------------------------|
// | "… unlock it in Finder."   | "… unlock it with chattr -i." |
std::string StorageSourceAccessError::description() const {
    switch (kind_) {
        case Kind::notRegular:
            return "Choose an existing regular container file.";
        case Kind::notLocal:
            return "The container file is not available locally. Download it before opening.";
        case Kind::locked:
            return "The container file is locked against modification. Choose read-only or unlock it with chattr -i.";
        case Kind::appendOnly:
            return "The container file only allows appending data; read/write mounting is unavailable.";
        case Kind::changed:
            return "The container changed while opening. Check access again before mounting.";
    }
    return {};
}

StorageSourceAccess StorageSourceAccess::inspect(const StorageURL& url, bool readOnly) {
    // Refused in every edition, unlike the policy gates, which refuse the main thread only in
    // localReader.
    if (MainThread::isCurrent()) failSourceAccess(EDEADLK);
    if (!readOnly && StorageBuildPolicy::readOnlyMountsOnly())
        throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
    // A NUL would cut the path short in every system call below.
    if (url.path().find('\0') != std::string::npos) failSourceAccess(EINVAL);
    StorageBuildPolicy::requireLocalURL(url);
    std::string path = resolvedPath(url.path());
    FileLook first = look(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
    // Tested before the open, since opening a FIFO or a device can block or have side effects.
    if (!S_ISREG(first.mode)) fail(StorageSourceAccessError::Kind::notRegular);
    if (!readOnly) requireWritableFlags(path);
    if (inspectionPause) inspectionPause();
    // Asking for O_RDWR tests write access by really opening, so missing permission fails here and
    // not at a later step.
    int flags = (readOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC;
    const UniqueFd file(::open(path.c_str(), flags));
    if (!file.valid()) failSourceAccess(errno);
    StorageBuildPolicy::requireReadDescriptor(file.get());
    FileLook opened = look(file.get(), "", AT_EMPTY_PATH);
    struct statvfs volume {};
    if (fstatvfs(file.get(), &volume) != 0) failSourceAccess(errno);
    FileLook second = look(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
    // If the file is replaced before the open, the opened inode differs from the first look; if
    // replaced after it, the second look differs. A write in between shows in the size or the
    // times. Each case ends as changed.
    if (!first.sameAs(opened) || !opened.sameAs(second)) fail(StorageSourceAccessError::Kind::changed);
    if (!readOnly && (volume.f_flag & ST_RDONLY)) failSourceAccess(EROFS);

    StorageSourceAccess access;
    access.path = path;
    access.readOnly = readOnly;
    // Size and modification time stay out of the identity because they change as the file is used.
    // The birth time helps tell a new file from a deleted one whose inode number was reused.
    access.identity = {opened.device, opened.inode, opened.hasBirth ? opened.born.tv_sec : 0,
                       opened.hasBirth ? opened.born.tv_nsec : 0};
    access.size = opened.size;
    access.modificationSeconds = opened.modified.tv_sec;
    access.modificationNanoseconds = opened.modified.tv_nsec;
    access.changeSeconds = opened.changed.tv_sec;
    access.changeNanoseconds = opened.changed.tv_nsec;
    return access;
}

size_t StorageSourceIdentityHash::operator()(const StorageSourceAccess::Identity& identity) const noexcept {
    // Mixes the same four fields that Identity's equality compares, so equal identities hash
    // alike. Multiplying before each xor makes the order of the fields count, so device 1 with
    // inode 2 is not mixed like device 2 with inode 1.
    size_t hash = 0;
    for (uint64_t part : {identity.device, identity.inode, static_cast<uint64_t>(identity.birthSeconds),
                          static_cast<uint64_t>(identity.birthNanoseconds)})
        hash = hash * 1099511628211ull ^ std::hash<uint64_t>{}(part);
    return hash;
}

namespace detail {
// An empty function removes the pause, as inspect() tests it before calling.
void setInspectionPause(std::function<void()> pause) { inspectionPause = std::move(pause); }
}  // namespace detail

}  // namespace tessarine
