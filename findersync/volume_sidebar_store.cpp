/*
 * Keeps the sidebar snapshot as one file in a private folder under the runtime directory. Reading
 * and writing both reach the folder through openSuite, then work on the file relative to its
 * descriptor. A read reports any failure it detects as no snapshot, while a write turns it into an
 * exception. Both apply validate(), so a stored file that breaks the rules is not handed to a
 * reader.
 */
#include "findersync/volume_sidebar_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "platform/files/file_replacement.h"
#include "platform/files/private_directory.h"
#include "platform/files/system_files.h"
#include "platform/files/unique_fd.h"

namespace tessarine {
namespace {

constexpr int kFileWriteNoPermission = 513;
// Four storages with four inner volumes each take a few kilobytes.
constexpr off_t kLargestSnapshot = 1 << 20;

// An invalid descriptor means either folder could not be opened. The runtime descriptor is needed
// only to open the suite below it and closes on return.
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
    // fstat asks about the file already open, so the checks hold for what is read. The size limit
    // goes to readToEnd as well, because the file may grow after this check.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kLargestSnapshot) return std::nullopt;
    std::string bytes;
    if (!readToEnd(fd, bytes, size_t(kLargestSnapshot))) return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<VolumeSidebarSnapshot> readVolumeSidebarSnapshot() {
    const UniqueFd suite = openSuite(false);
    if (!suite.valid()) return std::nullopt;
    // O_NOFOLLOW makes the open fail when the name is a symbolic link.
    const UniqueFd file(::openat(suite.get(), kVolumeSidebarStateName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    const auto bytes = readWhole(file.get());
    if (!bytes) return std::nullopt;
    auto snapshot = VolumeSidebarSnapshot::decode(*bytes);
    if (!snapshot || !snapshot->validate()) return std::nullopt;
    return snapshot;
}

void writeVolumeSidebarSnapshot(const VolumeSidebarSnapshot& snapshot) {
    // Checked before openSuite(true), so an invalid snapshot does not even create the folder.
    if (!snapshot.validate()) refuseWrite();
    const UniqueFd suite = openSuite(true);
    if (!suite.valid()) refuseWrite();
    // This may throw, and runs before replaceFileAt so that the stored file is then untouched.
    const std::string bytes = snapshot.encode();

    // The rename reaches the disk before readers are told (by the rename itself).
    if (const int code = replaceFileAt(suite.get(), kVolumeSidebarStateName, bytes, {.syncFolder = true}); code != 0)
        throw PlatformError::posix(code);
}

}  // namespace tessarine
