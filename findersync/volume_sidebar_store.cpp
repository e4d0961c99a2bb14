#include "findersync/volume_sidebar_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "platform/files/private_directory.h"
#include "platform/files/unique_fd.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

constexpr int kFileWriteNoPermission = 513;
// Four storages with four inner volumes each take a few kilobytes.
constexpr off_t kLargestSnapshot = 1 << 20;

UniqueFd openSuite(bool create) {
    int runtime = -1;
    if (openRuntimeDirectory(create, runtime) != 0) return UniqueFd();
    const UniqueFd runtimeFd(runtime);
    int suite = -1;
    if (openPrivateDirectoryAt(runtimeFd.get(), kVolumeSidebarSuite, create, suite) != 0) return UniqueFd();
    return UniqueFd(suite);
}

[[noreturn]] void refuseWrite() { throw PlatformError(kCocoaErrorDomain, kFileWriteNoPermission); }

std::optional<std::string> readWhole(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kLargestSnapshot) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return bytes;
        bytes.append(buffer, size_t(count));
        if (bytes.size() > size_t(kLargestSnapshot)) return std::nullopt;
    }
}

int writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        done += size_t(count);
    }
    return 0;
}

}  // namespace

std::optional<VolumeSidebarSnapshot> readVolumeSidebarSnapshot() {
    const UniqueFd suite = openSuite(false);
    if (!suite.valid()) return std::nullopt;
    const UniqueFd file(::openat(suite.get(), kVolumeSidebarStateName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    const auto bytes = readWhole(file.get());
    if (!bytes) return std::nullopt;
    auto snapshot = VolumeSidebarSnapshot::decode(*bytes);
    if (!snapshot || !snapshot->validate()) return std::nullopt;
    return snapshot;
}

void writeVolumeSidebarSnapshot(const VolumeSidebarSnapshot& snapshot) {
    if (!snapshot.validate()) refuseWrite();
    const UniqueFd suite = openSuite(true);
    if (!suite.valid()) refuseWrite();
    const std::string bytes = snapshot.encode();

    const std::string temporary = std::string(".") + kVolumeSidebarStateName + "." + randomUuid().text();
    const UniqueFd file(
        ::openat(suite.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) throw PlatformError::posix(errno);
    int code = writeAll(file.get(), bytes);
    if (code == 0 && ::fsync(file.get()) != 0) code = errno;
    if (code == 0 && ::renameat(suite.get(), temporary.c_str(), suite.get(), kVolumeSidebarStateName) != 0)
        code = errno;
    if (code != 0) {
        ::unlinkat(suite.get(), temporary.c_str(), 0);
        throw PlatformError::posix(code);
    }
    // The rename reaches the disk before readers are told (by the rename itself).
    if (::fsync(suite.get()) != 0) throw PlatformError::posix(errno);
}

}  // namespace tessarine
