#include "sector/native/native_tvc_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "engine/interface/errors/platform_error.h"
#include "engine/interface/values/uuid.h"
#include "platform/thread/main_thread.h"
#include "sector/native/native_tvc_folder.h"

namespace tessarine::NativeTVCJournal {
namespace {

[[noreturn]] void fail(int code) { throw PlatformError::posix(code); }

std::string temporaryName() {
    try {
        return "." + Uuid::random().text() + ".pending";
    } catch (const std::exception&) {
        fail(EIO);
    }
}

// 0, or the error number of the first failing step; `renamed` tells whether
// the temporary name is gone.
int writeAndReplace(int folder, int file, const std::string& temporary, const std::string& name,
                    std::span<const uint8_t> data, bool& renamed) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t count = ::write(file, data.data() + written, data.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (count == 0) return EIO;
        written += std::size_t(count);
    }
    if (::fsync(file) != 0) return errno;
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return errno;
    renamed = true;
    if (::fsync(folder) != 0) return errno;
    return 0;
}

}  // namespace

void write(std::span<const uint8_t> data, const StorageURL& target) {
    if (MainThread::isCurrent()) fail(EDEADLK);
    if (!target.isFileURL()) fail(EINVAL);
    if (data.size() > kMaximumLength) fail(EINVAL);
    const std::string name = target.lastPathComponent();
    if (name.empty() || name == "/" || name == "." || name == "..") fail(EINVAL);

    const int folder = nativefolder::openPrivateFolder(target.deletingLastPathComponent().path());
    std::string temporary;
    try {
        temporary = temporaryName();
    } catch (...) {
        nativefolder::closeQuietly(folder);
        throw;
    }
    const int file = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) {
        const int code = errno;
        nativefolder::closeQuietly(folder);
        fail(code);
    }
    bool renamed = false;
    const int code = writeAndReplace(folder, file, temporary, name, data, renamed);
    ::close(file);
    // After the rename the name is gone; removing it then could only remove
    // a file someone else made under it since.
    if (!renamed) ::unlinkat(folder, temporary.c_str(), 0);
    ::close(folder);
    if (code != 0) fail(code);
}

void write(std::string_view data, const StorageURL& target) {
    write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), target);
}

}  // namespace tessarine::NativeTVCJournal
