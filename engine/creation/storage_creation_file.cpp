/*
 * Creates a file in a staging directory beside its destination, lets the caller fill it through
 * the descriptor, and then gives it the destination name. The constructor picks the route from the
 * parent's file system type: a rename, or on exFAT a chunked copy into a second file. Both routes
 * compare descriptors and names with the identities recorded at creation, and discard uses the
 * same records to decide what it may unlink. Callers fill the file, call publish, optionally take
 * the descriptor with releaseDescriptor, and then call discard, which the destructor runs if
 * nobody has.
 */
#include "engine/creation/storage_creation_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/cancellation_error.h"
#include "base/errors/platform_error.h"
#include "base/values/uuid.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/session/storage_creation_control.h"
#include "platform/files/file_system_type_name.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// This is 4 GiB minus one byte: a plan of 4294967295 bytes passes the check in construct, and
// 4294967296 fails with EFBIG.
constexpr uint64_t kLargestFatFile = 0xFFFFFFFFull;
constexpr size_t kCopyChunk = 1 << 20;

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }
// Zero means success to the callers that return error numbers, so a failed call that left errno at
// zero is reported as EIO.
int lastError() { return errno != 0 ? errno : EIO; }

// Resetting to -1 makes a second call harmless, which discard relies on when some descriptors were
// never opened or were handed over.
void closeAndReset(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Where a descriptor is, by the kernel's own record of it.
int realPath(int fd, std::string& path) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    ssize_t length = readlink(link, buffer, sizeof buffer);
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // whole buffer is treated as cut off.
    if (length <= 0 || size_t(length) >= sizeof buffer) return EIO;
    path.assign(buffer, size_t(length));
    // The kernel appends this suffix to the link text once the object has been unlinked; such a
    // path no longer leads anywhere.
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() >= kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        return EIO;
    return 0;
}

// Publication without replacing: renameat2 with RENAME_NOREPLACE, or where the
// file system does not know the flag, a hard link then the staging name's
// removal (which never replaces either).
int exclusiveRename(int fromDirectory, const char* from, int toDirectory, const char* to) {
    if (renameat2(fromDirectory, from, toDirectory, to, RENAME_NOREPLACE) == 0) return 0;
    // Errors other than EINVAL are final. EEXIST in particular must reach the caller, because it
    // means that the destination name is taken.
    if (errno != EINVAL) return lastError();
    if (linkat(fromDirectory, from, toDirectory, to, 0) != 0) return lastError();
    unlinkat(fromDirectory, from, 0);  // a leftover name is removed by discard()
    return 0;
}

// Puts real content on disk at offset 0, so that the file's identity can be read after its first
// write. The byte is overwritten later by the container data or the copied chunks.
int writeZeroByteAndFlush(int fd) {
    const uint8_t zero = 0;
    ssize_t written;
    do written = pwrite(fd, &zero, 1, 0);
    while (written < 0 && errno == EINTR);
    if (written < 0) return lastError();
    if (written != 1) return EIO;
    if (fsync(fd) != 0) return lastError();
    return 0;
}

}  // namespace

int StorageCreationFile::identityOf(int fd, FileIdentity& identity) noexcept {
    return identityAt(fd, "", true, identity);
}

int StorageCreationFile::identityAt(int directory, const char* name, bool followLinks,
                                    FileIdentity& identity) noexcept {
    struct statx status {};
    // An empty name makes statx describe the descriptor itself, which is how identityOf shares
    // this code. Without followLinks, a symbolic link put in place of the object is described as
    // the link and so fails the comparison.
    int flags = (*name == 0 ? AT_EMPTY_PATH : 0) | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW);
    if (statx(directory, name, flags, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return lastError();
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    // The mask tells whether the file system supplied a birth time. Storing zeros otherwise keeps
    // two readings of one object equal.
    bool hasBirth = (status.stx_mask & STATX_BTIME) != 0;
    identity.birthSeconds = hasBirth ? status.stx_btime.tv_sec : 0;
    identity.birthNanoseconds = hasBirth ? status.stx_btime.tv_nsec : 0;
    identity.size = status.stx_size;
    return 0;
}

StorageCreationFile::StorageCreationFile(const std::string& path, bool allowSMBCheckedRename,
                                         std::shared_ptr<StorageCreationOwnership> ownership,
                                         std::optional<FileIdentity> expectedParentIdentity, uint64_t plannedSize)
    : allowSMBCheckedRename_(allowSMBCheckedRename) {
    stagingName_ = ".tessarine-create-" + randomUuid().text();
    if (!StorageBuildPolicy::allowsContainerMutations())
        throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
    ownership_ = std::move(ownership);
    // The last component, ignoring trailing slashes.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // "/a/b//" was trimmed to "/a/b", giving parent "/a" and name "b"; "/b" gives parent "/", and
    // a bare "b" gives ".". The path "/" leaves an empty name, which is refused below.
    size_t slash = trimmed.rfind('/');
    parentPath_ = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    destination_ = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (path.find('\0') != std::string::npos || destination_.empty() || destination_ == "." || destination_ == ".." ||
        destination_ == "/")
        fail(EINVAL);
    // The destructor does not run for an object whose constructor throws, so whatever construct
    // had already made is removed here.
    try {
        construct(path, expectedParentIdentity, plannedSize);
    } catch (...) {
        discard();
        throw;
    }
}

StorageCreationFile::~StorageCreationFile() {
    if (!discarded_) discard();
}

// Leaves -1 behind, so a later discard does not close a descriptor that now belongs to the caller.
int StorageCreationFile::releaseDescriptor() noexcept { return std::exchange(descriptor_, -1); }

void StorageCreationFile::construct(const std::string&, std::optional<FileIdentity> expected, uint64_t plannedSize) {
    parent_ = ::open(parentPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_ < 0) fail(lastError());
    FileIdentity identity;
    // When the caller supplies an identity for the parent, a directory swapped in under the same
    // path is refused before anything is created in it.
    if (expected && (identityOf(parent_, identity) != 0 || !identity.sameObject(*expected))) fail(EIO);

    std::string type;
    if (int error = fileSystemTypeName(parent_, type)) fail(error);
    if (type == "smbfs") usesSMBCheckedRename_ = true;
    if (type == "msdos" && plannedSize > kLargestFatFile) fail(EFBIG);
    if (type == "exfat") usesExFATCopy_ = true;
    if (usesSMBCheckedRename_ && !allowSMBCheckedRename_)
        throw StorageCreationPublicationError(StorageCreationPublicationError::Kind::smbCreationDisabled);

    struct stat existing {};
    // An early refusal that spares the caller from filling a file that cannot be published. The
    // name can still appear later, so the publication step checks again. AT_SYMLINK_NOFOLLOW makes
    // a dangling link count as taken.
    if (fstatat(parent_, destination_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) fail(EEXIST);
    if (errno != ENOENT) fail(lastError());
    if (identityOf(parent_, identity) != 0) fail(EIO);
    parentIdentity_ = identity;

    if (mkdirat(parent_, stagingName_.c_str(), 0700) != 0) fail(lastError());
    directory_ = openat(parent_, stagingName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_ < 0 || identityOf(directory_, identity) != 0) {
        // Recognise a directory that cannot be opened by its name's identity, so
        // that discard() can still remove what this object made.
        FileIdentity made;
        if (identityAt(parent_, stagingName_.c_str(), false, made) == 0) directoryIdentity_ = made;
        fail(EIO);
    }
    // From here on discard can recognise and remove the staging directory; the file gets its own
    // record just below.
    directoryIdentity_ = identity;

    descriptor_ = openat(directory_, temporaryName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor_ < 0) fail(lastError());
    if (identityOf(descriptor_, identity) != 0) fail(EIO);
    fileIdentity_ = identity;

    // On these two types the identity is read again after the first flushed byte, and that later
    // reading is the one compared from then on. If it cannot be read, the earlier one is dropped
    // so that discard does not act on it. A failed write is reported only after the new identity
    // is stored, which lets discard still remove the file.
    if (type == "msdos" || type == "exfat") {
        int written = writeZeroByteAndFlush(descriptor_);
        if (identityOf(descriptor_, identity) != 0) {
            fileIdentity_.reset();
            fail(EIO);
        }
        fileIdentity_ = identity;
        if (written != 0) fail(written);
        FileIdentity named;
        if (identityAt(directory_, temporaryName, false, named) != 0 || !named.sameObject(identity)) fail(EIO);
    }
}

// Checks three things against the records: the open descriptor, the name in the staging directory,
// and the parent reached again through its path. The last one catches a parent that was moved or
// replaced meanwhile. As a result, staged also carries the file's current size to publish.
void StorageCreationFile::verifyBeforePublication(FileIdentity& staged) const {
    FileIdentity named, parentNow;
    if (!fileIdentity_ || !parentIdentity_ || descriptor_ < 0 || identityOf(descriptor_, staged) != 0 ||
        !staged.sameObject(*fileIdentity_) || identityAt(directory_, temporaryName, false, named) != 0 ||
        !named.sameObject(*fileIdentity_) || identityAt(AT_FDCWD, parentPath_.c_str(), true, parentNow) != 0 ||
        !parentNow.sameObject(*parentIdentity_))
        fail(EIO);
}

void StorageCreationFile::publish(StorageCreationControl* control) {
    FileIdentity staged;
    verifyBeforePublication(staged);
    // The contents are flushed before the destination name can point to them, on the rename route
    // as well as before the copy reads them.
    if (fsync(descriptor_) != 0) fail(lastError());
    if (usesExFATCopy_) return copyIntoPlace(control, staged.size);
    // The copy route makes this call itself after its last check, so that a cancel can still stop
    // the copying.
    if (control) control->beginPublication();
    renameIntoPlace();
}

void StorageCreationFile::renameIntoPlace() {
    if (usesSMBCheckedRename_) {
        // Another SMB client can still create the name between the look-up
        // and the rename; the share offers no exclusive rename.
        struct stat existing {};
        if (fstatat(parent_, destination_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) fail(EEXIST);
        if (errno != ENOENT) fail(lastError());
        if (renameat(directory_, temporaryName, parent_, destination_.c_str()) != 0) fail(lastError());
    } else if (int error = exclusiveRename(directory_, temporaryName, parent_, destination_.c_str())) {
        fail(error);
    }
    // Set before the checks below, because the staging name is already gone: discard must accept
    // its absence even when those checks fail.
    published_ = true;
    FileIdentity named, parentNow;
    if (identityAt(parent_, destination_.c_str(), false, named) != 0 || !named.sameObject(*fileIdentity_) ||
        identityAt(AT_FDCWD, parentPath_.c_str(), true, parentNow) != 0 || !parentNow.sameObject(*parentIdentity_))
        fail(EIO);
}

void StorageCreationFile::copyIntoPlace(StorageCreationControl* control, uint64_t length) {
    if (!ownership_)
        throw StorageCreationPublicationError(StorageCreationPublicationError::Kind::exfatCreationRequiresGuard);
    if (control && control->isCancelled()) throw CancellationError();
    // Supervision starts before the destination exists, and the new file is claimed before its
    // first byte is written. A failure from then on leaves a file that the ownership object can be
    // asked to remove.
    ownership_->begin();
    std::string directoryPath;
    if (realPath(parent_, directoryPath) != 0) fail(EIO);
    const std::string fullPath = (directoryPath == "/" ? "" : directoryPath) + "/" + destination_;
    // O_EXCL makes creation fail if the name exists, so the copy cannot overwrite another file.
    publicationDescriptor_ =
        openat(parent_, destination_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (publicationDescriptor_ < 0) fail(lastError());
    ownership_->claim(publicationDescriptor_, fullPath);
    if (int error = writeZeroByteAndFlush(publicationDescriptor_)) fail(error);
    FileIdentity identity;
    if (identityOf(publicationDescriptor_, identity) != 0) fail(EIO);
    publicationIdentity_ = identity;

    std::vector<uint8_t> buffer(kCopyChunk);
    // A staging file of 2.5 MiB is copied as 1 MiB, 1 MiB and 0.5 MiB, with a cancel check before
    // each read. The offset advances by what was actually read, so short reads are continued.
    for (uint64_t offset = 0; offset < length;) {
        if (control && control->isCancelled()) throw CancellationError();
        const size_t want = size_t(std::min<uint64_t>(kCopyChunk, length - offset));
        ssize_t got;
        do got = pread(descriptor_, buffer.data(), want, off_t(offset));
        while (got < 0 && errno == EINTR);
        if (got < 0) fail(lastError());
        // The end of the file before length means that the staging file shrank; without this check
        // the loop would not advance.
        if (got == 0) fail(EIO);
        for (size_t done = 0; done < size_t(got);) {
            ssize_t put =
                pwrite(publicationDescriptor_, buffer.data() + done, size_t(got) - done, off_t(offset + done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) fail(lastError());
            if (put == 0) fail(EIO);
            done += size_t(put);
        }
        offset += uint64_t(got);
        if (copyCheckpoint) copyCheckpoint(offset, length, control);
    }
    // Fixes the exact length: for an empty staging file the loop does not run, and this removes
    // the single byte written above.
    if (ftruncate(publicationDescriptor_, off_t(length)) != 0 || fsync(publicationDescriptor_) != 0) fail(lastError());
    FileIdentity now, named, parentNow;
    if (identityOf(publicationDescriptor_, now) != 0 || !now.sameObject(*publicationIdentity_) || now.size != length ||
        identityAt(parent_, destination_.c_str(), false, named) != 0 || !named.sameObject(*publicationIdentity_) ||
        identityAt(AT_FDCWD, parentPath_.c_str(), true, parentNow) != 0 || !parentNow.sameObject(*parentIdentity_))
        fail(EIO);
    if (control) control->beginPublication();
    // Marked before release, so that if release throws, discard leaves the completed copy in place
    // instead of removing it.
    published_ = true;
    ownership_->release();
    closeAndReset(descriptor_);
    // The descriptor of the published copy replaces the staging one, so descriptor() now refers to
    // the file under the destination name.
    descriptor_ = std::exchange(publicationDescriptor_, -1);
}

std::exception_ptr StorageCreationFile::discard() noexcept {
    discarded_ = true;
    std::exception_ptr error;
    auto posix = [](int code) { return std::make_exception_ptr(PlatformError::posix(code)); };
    // Still open here means that the copy did not finish its hand-over. Removal requires that the
    // destination name still leads to the open file; the recorded identity is compared too if it
    // had been read. Anything else is left alone and reported as EIO.
    if (publicationDescriptor_ >= 0) {
        FileIdentity now, named;
        bool recognised = identityOf(publicationDescriptor_, now) == 0 &&
                          (!publicationIdentity_ || now.sameObject(*publicationIdentity_)) &&
                          identityAt(parent_, destination_.c_str(), false, named) == 0 && named.sameObject(now);
        if (!published_) {
            if (recognised && ownership_) {
                try {
                    ownership_->removeCreated(publicationDescriptor_, parent_, destination_);
                } catch (...) {
                    error = std::current_exception();
                }
            } else {
                error = posix(EIO);
            }
        }
        closeAndReset(publicationDescriptor_);
    }
    if (usesExFATCopy_ && ownership_) {
        try {
            ownership_->release();
        } catch (...) {
        }
    }
    // After a rename the staging name is expected to be missing, while after a copy the staging
    // file is still there and is unlinked here. A name that now leads to a different object is
    // kept and reported.
    if (directory_ >= 0 && fileIdentity_) {
        FileIdentity named;
        if (int looked = identityAt(directory_, temporaryName, false, named); looked != 0) {
            if (!(published_ && looked == ENOENT)) error = posix(EIO);
        } else if (named.sameObject(*fileIdentity_)) {
            if (unlinkat(directory_, temporaryName, 0) != 0) error = posix(lastError());
        } else {
            error = posix(EIO);
        }
    }
    closeAndReset(descriptor_);
    // The directory goes after its file, since AT_REMOVEDIR fails on a directory with entries. Its
    // error is kept only when there is no earlier one, so the cause is reported rather than the
    // consequence.
    if (parent_ >= 0 && directoryIdentity_) {
        FileIdentity named;
        int removal = 0;
        if (identityAt(parent_, stagingName_.c_str(), false, named) != 0 || !named.sameObject(*directoryIdentity_))
            removal = EIO;
        else if (unlinkat(parent_, stagingName_.c_str(), AT_REMOVEDIR) != 0)
            removal = lastError();
        if (removal != 0 && !error) error = posix(removal);
    }
    closeAndReset(directory_);
    closeAndReset(parent_);
    return error;
}

}  // namespace tessarine
