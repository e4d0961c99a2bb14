/*
 * Reads and replaces small state files, turning failures into exceptions; only a missing file on
 * reading is an ordinary result.
 */
#include "guard/control/state_files.h"

#include "platform/files/file_replacement.h"
#include "platform/files/system_files.h"
#include "platform/files/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessarine {
namespace {

// Reads errno when called, so nothing that may change errno can come between the failed call and
// this one.
[[noreturn]] void failWithErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::optional<std::string> readStateFile(const std::string& path, size_t limit) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which then
    // throws instead of reading as absent.
    UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        failWithErrno("open state file");
    }
    std::string contents;
    if (!readToEnd(file.get(), contents, limit)) {
        if (errno == EFBIG) throw std::system_error(EFBIG, std::generic_category(), "state file");
        failWithErrno("read state file");
    }
    return contents;
}

void replaceStateFile(const std::string& path, const std::string& contents) {
    // For "/a/immutable.json" the temporary name is "immutable.json.new". Without a slash, npos +
    // 1 wraps to 0 and the whole path is taken as the name.
    const size_t slash = path.rfind('/');
    FileReplacement how{.syncFolder = true, .temporary = path.substr(slash + 1) + ".new"};
    if (const int error = replaceFile(path, contents, how); error != 0)
        throw std::system_error(error, std::generic_category(), "replace state file");
}

}  // namespace tessarine
