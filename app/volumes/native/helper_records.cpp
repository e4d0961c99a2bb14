/*
 * Prepares hidden-part credentials for transfer, runs the child process that owns a native
 * session's record, and offers small path and hexadecimal helpers. The child's life starts in
 * start(), which connects it by pipes and waits for its ready line; handOff() later ends its input
 * and then releases the session's lock. The child is reaped by isRunning(), by wait() or by the
 * destructor's thread, and reaped_ and status_ record which of the first two got there. The
 * record's mutex guards these fields, the input descriptor and the session lock pointer.
 */
#include "app/volumes/native/helper_records.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "app/runtime/main_actor.h"
#include "app/runtime/mount_texts.h"
#include "app/runtime/password_bytes.h"
#include "app/runtime/secret_string.h"
#include "base/errors/platform_error.h"
#include "base/memory/wipe_secret.h"
#include "base/values/base64.h"
#include "platform/files/file_bookmark.h"
#include "platform/files/unique_fd.h"
#include "platform/process/session_spawn.h"

extern char** environ;

namespace tessarine {

std::vector<SectorProbeCredentialEnvelope::HiddenInput> makeHiddenInputs(
    std::span<const StorageHiddenCredential> credentials) {
    if (isOnMainActor()) throw PlatformError::posix(EDEADLK);
    if (credentials.size() > kMaximumHiddenCredentials) throw PlatformError::posix(EINVAL);
    for (const StorageHiddenCredential& credential : credentials)
        if (!isValidStoragePasswordBytes(credential.password)) throw PlatformError::posix(EINVAL);
    // The loop below copies only passwords and key files, so a private key let through here would
    // be dropped without notice.
    for (const StorageHiddenCredential& credential : credentials)
        if (!credential.privateKeys.empty()) throw PlatformError::posix(EINVAL);
    std::vector<SectorProbeCredentialEnvelope::HiddenInput> inputs;
    // Reserving keeps the vector from growing while it holds passwords: a move to new storage
    // could leave the bytes of a short string behind, out of reach of the wipe below.
    inputs.reserve(credentials.size());
    try {
        for (const StorageHiddenCredential& credential : credentials) {
            // The entry joins the list before its password is filled in, so the handler finds and
            // wipes it even when a key file throws.
            inputs.emplace_back();
            assignOwned(inputs.back().password, credential.password);
            for (const TVCKeyFileCapability& key : credential.keys)
                inputs.back().keyFiles.push_back(key.transferData());
        }
    } catch (...) {
        // Nothing built is returned: the password copies go wiped.
        for (SectorProbeCredentialEnvelope::HiddenInput& input : inputs) wipeSecret(input.password);
        throw;
    }
    return inputs;
}

std::vector<StorageHiddenCredential> PendingHiddenOpeningCredentials::take() {
    if (isOnMainActor()) throw PlatformError::posix(EDEADLK);
    std::lock_guard<std::mutex> guard(lock_);
    if (!values_) throw PlatformError::posix(EALREADY);
    std::vector<StorageHiddenCredential> taken = std::move(*values_);
    // A moved-from optional still counts as set. Without the reset a second call would return an
    // emptied list instead of throwing EALREADY.
    values_.reset();
    return taken;
}

std::vector<std::string> NativeTVCLifecycleOwner::retireArguments(const Uuid& requestID,
                                                                  std::span<const uint8_t> identity) {
    return {"--retire-native-tvc", requestID.text(), base64Encode(identity)};
}

namespace {

// The child's answer: up to six bytes read once input arrived within the
// handshake's time; nothing on time-out, end of input or a failed poll.
std::string readLifecycleOwnerAnswer(int fd) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that signals cannot stretch the wait: an interruption after 2000 of the 5000
    // ms leaves 3000 for the next poll.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(NativeTVCLifecycleOwner::kHandshakeMilliseconds);
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A negative time-out would make poll wait for ever; past the deadline it becomes 0, a
        // last look without waiting.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (ready > 0) break;
        if (ready == 0 || errno != EINTR) return {};
    }
    // Room for just the six bytes of the ready line, filled by one successful read. A child that
    // wrote "REA" first would be refused, so the line has to arrive in one write.
    char bytes[NativeTVCLifecycleOwner::kReadyLine.size()];
    for (;;) {
        const ssize_t count = ::read(fd, bytes, sizeof bytes);
        if (count >= 0) return std::string(bytes, static_cast<size_t>(count));
        if (errno != EINTR) throw PlatformError::posix(errno);
    }
}

// A waitid outcome as waitpid would have reported it.
int lifecycleOwnerWaitStatus(const siginfo_t& info) {
    // An exit code moves to the high byte, so exit 3 becomes 0x300. A signal keeps the low bits,
    // so signal 11 with a core dump becomes 11 + 128 = 139.
    if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
    return info.si_status | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
}

}  // namespace

std::shared_ptr<NativeTVCLifecycleOwner> NativeTVCLifecycleOwner::start(
    const std::string& executable, const std::vector<std::string>& arguments, int errorLog,
    std::shared_ptr<NativeTVCLifecycleLock> resourceLock) {
    // Every end is close-on-exec: only the dup2 copies below reach the child.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw PlatformError::posix(EIO);
    UniqueFd inputRead(ends[0]);
    UniqueFd inputWrite(ends[1]);
    if (::pipe2(ends, O_CLOEXEC) != 0) throw PlatformError::posix(EIO);
    UniqueFd outputRead(ends[0]);
    UniqueFd outputWrite(ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added. The three copies must precede the closing of
    // everything from descriptor 3 up, which would take the pipe ends with it.
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorLog, STDERR_FILENO);
    // The owner outlives the application: an inherited descriptor (a lock, a
    // FUSE or loop device) would pin its resource for as long.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    // The owner must outlive the terminal the mount was made in: a hang-up
    // there would end it and leave the session served with nobody to close it.
    const SessionSpawnAttributes attributes;
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, attributes.get(), pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw PlatformError::posix(spawned);

    // The system call itself: this C library's header declares its wrapper
    // without C linkage.
    const int processHandle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Saved at once, because building the record may change errno. The check waits until the
    // record exists, so that a failure still closes the child's input and leaves it to be reaped.
    const int handleError = errno;
    std::shared_ptr<NativeTVCLifecycleOwner> owner(
        new NativeTVCLifecycleOwner(pid, processHandle, inputWrite.release(), std::move(resourceLock)));
    // From here every failure closes the owner's input: it finds end of file.
    struct Abandon {
        // Declared after the shared pointer and so destroyed before it: the plain pointer is still
        // valid when this runs.
        NativeTVCLifecycleOwner* owner;
        ~Abandon() {
            if (owner) owner->closeInput();
        }
    } abandon{owner.get()};
    if (processHandle < 0) throw PlatformError::posix(handleError);
    if (::close(inputRead.release()) != 0) throw PlatformError::posix(errno);
    // While this process kept a write end open, a child that died early would never show as end of
    // file, and the handshake would run to its time-out.
    if (::close(outputWrite.release()) != 0) throw PlatformError::posix(errno);

    if (readLifecycleOwnerAnswer(outputRead.get()) != kReadyLine) throw PlatformError::posix(ETIMEDOUT);
    // The handshake stands, so the input stays open. The output pipe's read end closes on return:
    // the owner has no reader for anything it prints after the ready line.
    abandon.owner = nullptr;
    return owner;
}

bool NativeTVCLifecycleOwner::isRunning() {
    std::lock_guard<std::mutex> guard(lock_);
    if (reaped_) return false;
    siginfo_t info{};
    int result = 0;
    while ((result = ::waitid(P_PIDFD, static_cast<id_t>(processHandle_), &info, WEXITED | WNOHANG)) != 0 &&
           errno == EINTR) {
    }
    // With WNOHANG, waitid also succeeds for a child still running and then leaves si_pid at 0,
    // which is why info starts zeroed.
    if (result == 0 && info.si_pid == 0) return true;
    // Ended, or no longer ours to wait for: either way it runs no more.
    reaped_ = true;
    // This waitid has already reaped the child, so its status is kept for wait(). When waitid
    // failed there is none, and wait() answers -1.
    if (result == 0) status_ = lifecycleOwnerWaitStatus(info);
    return false;
}

void NativeTVCLifecycleOwner::closeInput() {
    std::lock_guard<std::mutex> guard(lock_);
    if (input_ >= 0) {
        ::close(input_);  // its failure changes nothing
        input_ = -1;
    }
}

std::shared_ptr<NativeTVCLifecycleLock> NativeTVCLifecycleOwner::resourceLock() {
    std::lock_guard<std::mutex> guard(lock_);
    return resourceLock_;
}

// The replacement must fetch resourceLock() first. Afterwards handOff() on this record only closes
// the input.
void NativeTVCLifecycleOwner::passLockOn() {
    std::lock_guard<std::mutex> guard(lock_);
    resourceLock_.reset();
}

void NativeTVCLifecycleOwner::handOff() {
    // Called before the mutex is taken, since closeInput() locks it too and it is not recursive.
    // The lock pointer is then moved out, so release() runs outside the mutex and a second call
    // finds null.
    closeInput();
    std::shared_ptr<NativeTVCLifecycleLock> lock;
    {
        std::lock_guard<std::mutex> guard(lock_);
        lock = std::move(resourceLock_);
    }
    if (lock) lock->release();
}

int NativeTVCLifecycleOwner::wait() {
    // Held for the whole wait, so the other locking methods block until the child ends. Close the
    // input first: the owner reads it until end of file.
    std::lock_guard<std::mutex> guard(lock_);
    if (status_) return std::exchange(status_, std::nullopt).value();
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
    if (processHandle_ >= 0) ::close(processHandle_);
    if (!reaped_) {
        // Copied because the record is gone while the thread runs. An unreaped child keeps its
        // pid, so the number cannot pass to another process before this wait.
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
    // readlink adds no terminating zero and cuts a long target silently, so a result that fills
    // all 4096 bytes is refused as possibly cut.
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
    // The parent must be the root itself: with root "/run/m", "/run/m/Tessarine RAW a/b" has the
    // prefix but fails here.
    if (slash == std::string_view::npos || path.substr(0, slash) != mountRoot) return false;
    if (path.substr(slash + 1).find(session.text()) == std::string_view::npos) return false;
    return normalizePath(path) == path;
}

std::vector<std::string> hexString(std::span<const uint8_t> bytes) {
    std::vector<std::string> texts;
    texts.reserve(bytes.size());
    for (uint8_t byte : bytes) {
        // Two digits and the zero that snprintf appends; the bytes 10 and 255 give the separate
        // texts "0a" and "ff".
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        texts.emplace_back(two, 2);
    }
    return texts;
}

}  // namespace tessarine
