#include "guard/control/state_files.h"

#include "platform/files/path_names.h"
#include "platform/files/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessarine {
namespace {

[[noreturn]] void failWithErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::optional<std::string> readStateFile(const std::string& path, size_t limit) {
    UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        failWithErrno("open state file");
    }
    std::string contents;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failWithErrno("read state file");
        if (n == 0) break;
        contents.append(buffer, size_t(n));
        if (contents.size() > limit) throw std::system_error(EFBIG, std::generic_category(), "state file");
    }
    return contents;
}

void replaceStateFile(const std::string& path, const std::string& contents) {
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    {
        UniqueFd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (file.get() < 0) failWithErrno("create state file");
        for (size_t done = 0; done < contents.size();) {
            const ssize_t n = ::write(file.get(), contents.data() + done, contents.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failWithErrno("write state file");
            done += size_t(n);
        }
        if (::fsync(file.get()) != 0) failWithErrno("sync state file");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) failWithErrno("replace state file");
    UniqueFd directory{::open(parentDirectory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) failWithErrno("sync state directory");
}

}  // namespace tessarine
