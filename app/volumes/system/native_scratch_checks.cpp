#include "app/volumes/system/native_scratch_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/volumes/system/native_dependent_storages.h"
#include "base/errors/platform_error.h"

namespace tessarine {
namespace {

std::string resolvedScratchPath(const std::string& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string text(real);
        ::free(real);
        return text;
    }
    // Resolve what exists and keep the missing tail as written, so that a
    // ".." in the tail applies to the resolvedScratchPath folder, as realpath -m does.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return path;
    const std::string parent = resolvedScratchPath(path.substr(0, slash));
    return (parent == "/" ? "" : parent) + path.substr(slash);
}

}  // namespace

StorageURL canonicalFileURL(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char* folder = ::getcwd(nullptr, 0);
        absolute = std::string(folder ? folder : "/") + "/" + absolute;
        ::free(folder);
    }
    return StorageURL::fileURL(lexicallyNormalPath(resolvedScratchPath(absolute)));
}

StorageSourceAccess inspectSharedScratchSource(const StorageURL& url, bool readOnly) {
    StorageSourceAccess access = StorageSourceAccess::inspect(url, readOnly);
    struct stat file {};
    struct stat scratch {};
    struct stat folder {};
    const uid_t user = ::getuid();
    const bool examined = ::lstat(url.path().c_str(), &file) == 0 && ::stat(kSharedScratchFolder, &scratch) == 0 &&
                          ::lstat(url.deletingLastPathComponent().path().c_str(), &folder) == 0;
    // The device of the file opened counts as well as that of the path: a
    // link to a file elsewhere lies on the scratch volume itself.
    if (!examined || file.st_dev != scratch.st_dev || access.identity.device != uint64_t(scratch.st_dev) ||
        file.st_uid != user || folder.st_uid != user || (folder.st_mode & 077) != 0)
        throw PlatformError::posix(EPERM);
    return access;
}

}  // namespace tessarine
