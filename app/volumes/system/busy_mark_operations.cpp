/*
 * Proves passwords against a storage file and reads, replaces or clears its in-use mark.
 * Authentication answers a header digest that a later claim compares again, so the claim acts on
 * the header the credentials opened. Claim and clear follow one order: open for writing, lock,
 * compare the identity, read the mark, write, sync. The lock lives as long as the descriptor held
 * by UniqueFd, so leaving by return or by exception releases it.
 */
#include "app/volumes/system/busy_mark_operations.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "app/runtime/main_actor.h"
#include "base/errors/platform_error.h"
#include "engine/crypto/hashes/sha256_digest.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/session/storage_session.h"
#include "platform/files/file_attributes.h"
#include "platform/files/unique_fd.h"
#include "sector/tvc_sector_disk.h"
#include "sector/tvc_unlock_capabilities.h"

namespace tessarine {
namespace {

constexpr size_t kHeaderBytes = 4096;

[[noreturn]] void failWithErrno(int fallback) {
    // errno is copied before anything else runs that might change it; the fallback serves when it
    // holds no positive code.
    const int code = errno;
    throw PlatformError::posix(code > 0 ? code : fallback);
}

void refuseMainThread() {
    if (isOnMainActor()) throw PlatformError::posix(EDEADLK);
}

int openStorage(const std::string& path, int access) {
    // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP, so the file
    // opened is the one named.
    const int fd = ::open(path.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) failWithErrno(EIO);
    return fd;
}

// Another holder of the lock answers EBUSY, whatever flock calls it.
void lockExclusively(int fd) {
    // LOCK_NB answers at once instead of blocking a pool thread until the other holder lets go.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    const int code = errno;
    throw PlatformError::posix(code == EWOULDBLOCK || code <= 0 ? EBUSY : code);
}

void requireIdentity(int fd, const StorageSourceAccess::Identity& expected) {
    StorageSourceAccess::Identity actual;
    try {
        actual = descriptorIdentity(fd);
    } catch (const PlatformError&) {
        // A descriptor whose identity cannot be read counts as changed, so callers see ESTALE for
        // both cases.
        throw PlatformError::posix(ESTALE);
    }
    if (!(actual == expected)) throw PlatformError::posix(ESTALE);
}

// The engine reads marks only through read-only descriptors: the mark of the
// locked file is read through a read-only reopening of that very descriptor,
// so no other file can answer.
std::optional<std::string> markOfLockedFile(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // O_NOFOLLOW must stay out here, because the /proc entry is itself a link. The reopening has
    // its own open file description, so closing it leaves the flock on fd in place.
    UniqueFd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (reader.get() < 0) failWithErrno(EIO);
    return StorageSession::busiedName(reader.get());
}

void syncToDevice(int fd) {
    if (::fsync(fd) != 0) failWithErrno(EIO);
}

// Closes an opened session; a failure of the check or of the close closes it
// once more (ignored) and passes the first error on.
void checkAndClose(StorageSession& session, bool checkWritable) {
    try {
        if (checkWritable) session.checkWritableFileSystem();
        session.close();
    } catch (...) {
        try {
            session.close();
        } catch (...) {
        }
        // A bare throw rethrows the first exception; the inner handler has already finished with
        // the second one.
        throw;
    }
}

}  // namespace

void verifyStoragePassword(const std::string& path, std::string_view password, bool readOnly) {
    // The check never opens the storage for writing.
    StorageSession session(path, password, true);
    // The writability question is put to the session only when the caller wants to write, although
    // the session itself is opened read-only.
    checkAndClose(session, !readOnly);
}

HeaderDigest storageHeaderDigest(int fd) {
    refuseMainThread();
    std::array<uint8_t, kHeaderBytes> header{};
    size_t filled = 0;
    while (filled < header.size()) {
        // pread leaves the descriptor's offset alone, so the digest can be taken repeatedly from
        // one fd. A short read continues where it stopped: after 1000 bytes the next call asks for
        // 3096 at offset 1000.
        const ssize_t n = ::pread(fd, header.data() + filled, header.size() - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is the end of the file; without this test a file shorter than 4096 bytes
        // would loop forever.
        if (n <= 0) throw PlatformError::posix(EIO);
        filled += static_cast<size_t>(n);
    }
    return sha256Digest(header);
}

StorageSourceAccess::Identity descriptorIdentity(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) failWithErrno(EIO);
    StorageSourceAccess::Identity identity;
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
    if (std::optional<FileBirthTime> born = fileBirthTime(fd)) {
        identity.birthSeconds = born->seconds;
        identity.birthNanoseconds = born->nanoseconds;
    }
    return identity;
}

// One descriptor serves both digests and both opens, so a file renamed over the path midway cannot
// mix in. The sector open tests the credentials, the session open then tests the file system
// inside, and the second digest shows whether the header moved in the meantime.
HeaderDigest authenticateBusyContainer(const StorageURL& url, SecretString password,
                                       const std::vector<TVCKeyFileCapability>& keyFiles,
                                       const std::vector<TVCKeyFileCapability>& privateKeys) {
    UniqueFd file(openStorage(url.path(), O_RDONLY));
    const HeaderDigest first = storageHeaderDigest(file.get());
    // The span points into the password, which must therefore outlive both callbacks below.
    const std::span<const uint8_t> passwordBytes = password.bytes();
    const TVCUnlockCapabilities capabilities{keyFiles, std::nullopt, privateKeys};

    capabilities.withCertificateDescriptors(
        [&](std::span<const int32_t> keys, std::optional<int32_t>, std::span<const int32_t> privates) {
            std::shared_ptr<TVCSectorDisk> disk =
                TVCSectorDisk::open(file.get(), TVCSectorDisk::Credentials{passwordBytes, keys, privates}, true);
            disk->close();
        });

    capabilities.withCertificateDescriptors(
        [&](std::span<const int32_t> keys, std::optional<int32_t>, std::span<const int32_t> privates) {
            StorageSession::KeyCredentials credentials;
            credentials.password = passwordBytes;
            credentials.keyFileDescriptors.assign(keys.begin(), keys.end());
            credentials.privateKeyDescriptors.assign(privates.begin(), privates.end());
            std::optional<StorageSession> session;
            try {
                session.emplace(file.get(), credentials, true);
            } catch (const StorageError& error) {
                // The sector open proved the credentials; the inner file
                // system is simply not one the engine serves.
                if (error.kind() == StorageError::Kind::fileSystemOpenFailed) return;
                throw;
            }
            checkAndClose(*session, true);
        });

    if (storageHeaderDigest(file.get()) != first) throw PlatformError::posix(ESTALE);
    return first;
}

void claimBusyContainer(const StorageURL& url, const StorageSourceAccess& access, const std::string& expectedMark,
                        const std::string& newMark, const std::vector<uint8_t>& headerDigest) {
    StorageBuildPolicy::requireContainerMutation();
    refuseMainThread();
    // This looks at the path before it is opened. The file could still be swapped before the open,
    // which is why the identity is compared again on the locked descriptor.
    if (!(StorageSourceAccess::inspect(url, false) == access)) throw PlatformError::posix(ESTALE);

    UniqueFd file(openStorage(url.path(), O_RDWR));
    lockExclusively(file.get());
    requireIdentity(file.get(), access.identity);

    const std::optional<std::string> current = markOfLockedFile(file.get());
    // A file with no mark fails too: a claim replaces the confirmed mark and never sets a first
    // one.
    if (!current || *current != expectedMark) throw PlatformError::posix(ESTALE);

    // The length must be tested first, since std::equal below reads 32 bytes from headerDigest
    // whatever its size.
    if (headerDigest.size() != kHeaderDigestBytes) throw PlatformError::posix(ESTALE);
    const HeaderDigest now = storageHeaderDigest(file.get());
    if (!std::equal(now.begin(), now.end(), headerDigest.begin())) throw PlatformError::posix(ESTALE);

    StorageSession::setBusiedName(file.get(), newMark);
    syncToDevice(file.get());
}

bool clearOwnedStorageMark(const std::string& path, const std::string& mark,
                           const std::optional<StorageSourceAccess::Identity>& identity) {
    if (StorageBuildPolicy::readOnlyMountsOnly()) return false;
    refuseMainThread();

    UniqueFd file(openStorage(path, O_RDWR));
    lockExclusively(file.get());
    // Without an identity the exact match of the mark is the only test that this is the expected
    // file.
    if (identity) requireIdentity(file.get(), *identity);

    const std::optional<std::string> current = markOfLockedFile(file.get());
    // A missing or different mark is an ordinary false, not an error, and the file is left
    // unwritten.
    if (!current || *current != mark) return false;
    StorageSession::setBusiedName(file.get(), std::nullopt);
    syncToDevice(file.get());
    return true;
}

}  // namespace tessarine
