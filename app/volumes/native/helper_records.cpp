#include "app/volumes/native/helper_records.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "app/runtime/main_actor.h"
#include "app/runtime/mount_texts.h"
#include "base/errors/platform_error.h"
#include "base/values/base64.h"
#include "platform/files/file_bookmark.h"

extern char** environ;

namespace tessarine {

std::vector<StorageHiddenCredential> PendingHiddenOpeningCredentials::take() {
    if (isOnMainActor()) throw PlatformError::posix(EDEADLK);
    std::lock_guard<std::mutex> guard(lock_);
    if (!values_) throw PlatformError::posix(EALREADY);
    std::vector<StorageHiddenCredential> taken = std::move(*values_);
    values_.reset();
    return taken;
}

std::vector<std::string> NativeTVCLifecycleOwner::retireArguments(const Uuid& requestID,
                                                                  std::span<const uint8_t> identity) {
    return {"--retire-native-tvc", requestID.text(), base64Encode(identity)};
}

std::shared_ptr<NativeTVCLifecycleOwner> NativeTVCLifecycleOwner::start(
    const std::string& executable, const std::vector<std::string>& arguments,
    std::shared_ptr<NativeTVCLifecycleLock> resourceLock) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw PlatformError::posix(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the new standard input open across exec.
    posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[0]);
    if (spawned != 0) {
        ::close(ends[1]);
        throw PlatformError::posix(spawned);
    }
    return std::shared_ptr<NativeTVCLifecycleOwner>(new NativeTVCLifecycleOwner(pid, ends[1], std::move(resourceLock)));
}

void NativeTVCLifecycleOwner::handOff() {
    std::shared_ptr<NativeTVCLifecycleLock> lock;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (input_ >= 0) {
            ::close(input_);  // its failure changes nothing
            input_ = -1;
        }
        lock = std::move(resourceLock_);
    }
    if (lock) lock->release();
}

int NativeTVCLifecycleOwner::wait() {
    std::lock_guard<std::mutex> guard(lock_);
    if (reaped_) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    reaped_ = true;
    return status;
}

NativeTVCLifecycleOwner::~NativeTVCLifecycleOwner() {
    if (input_ >= 0) ::close(input_);
    if (!reaped_) {
        const pid_t pid = pid_;
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

void closePipeReadEnd(int readEnd) {
    if (::close(readEnd) != 0) throw PlatformError::posix(errno);
}

std::shared_ptr<SecurityScopedURLAccess> makeSecurityScopedURLAccess(const StorageURL& url, bool /*readOnly*/) {
    std::vector<uint8_t> bookmark;
    if (int code = makeFileBookmark(url.path(), bookmark)) throw PlatformError::posix(code);
    int fd = -1;
    if (int code = openFileBookmark(bookmark, fd)) throw PlatformError::posix(code);
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string resolved(4096, '\0');
    const ssize_t length = ::readlink(link, resolved.data(), resolved.size());
    const int code = errno;
    ::close(fd);
    if (length <= 0 || static_cast<size_t>(length) >= resolved.size()) throw PlatformError::posix(code);
    resolved.resize(static_cast<size_t>(length));
    return std::make_shared<SecurityScopedURLAccess>(SecurityScopedURLAccess{StorageURL::fileURL(resolved)});
}

bool isRawNamespaceMountPath(std::string_view path, const Uuid& session, std::string_view mountRoot) {
    const std::string prefix = std::string(mountRoot) + "/Tessarine RAW ";
    if (path.substr(0, prefix.size()) != prefix) return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.substr(0, slash) != mountRoot) return false;
    if (path.substr(slash + 1).find(session.text()) == std::string_view::npos) return false;
    return normalizePath(path) == path;
}

std::vector<std::string> hexString(std::span<const uint8_t> bytes) {
    std::vector<std::string> texts;
    texts.reserve(bytes.size());
    for (uint8_t byte : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        texts.emplace_back(two, 2);
    }
    return texts;
}

}  // namespace tessarine
