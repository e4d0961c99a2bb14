#pragma once

// Small records the volume manager hands around: the one-shot hand-over of
// hidden-part credentials, the owner process of a native session, the
// resolved URL of a source file, the raw namespace mount test, nested key-file
// descriptor scopes and the hexadecimal text of bytes.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/volumes/volume_types.h"
#include "base/values/uuid.h"
#include "registry/credential_envelope.h"
#include "sector/native/native_tvc_lifecycle_lock.h"
#include "sector/tvc_key_file_capability.h"

namespace tessarine {

// One way into a hidden part.
struct StorageHiddenCredential {
    std::string password;
    std::vector<TVCKeyFileCapability> keys;
    std::vector<TVCKeyFileCapability> privateKeys;
};

// The most hidden-part credentials one hand-over carries.
inline constexpr size_t kMaximumHiddenCredentials = 256;

// The credentials as the file-system extension receives them: each password
// unchanged with the transfer form of each of its key files, in order.
// Refuses, before any key file is read: the main thread (EDEADLK), more than
// 256 credentials, a password outside the storage password rule and any
// private key (EINVAL); an error of a key file's transfer form passes
// through. Blocking.
std::vector<SectorProbeCredentialEnvelope::HiddenInput> makeHiddenInputs(
    std::span<const StorageHiddenCredential> credentials);

// Carries the credentials of one pending hidden-part opening to the native
// source opening, which takes them once.
class PendingHiddenOpeningCredentials {
public:
    explicit PendingHiddenOpeningCredentials(std::optional<std::vector<StorageHiddenCredential>> values = std::nullopt)
        : values_(std::move(values)) {}
    // EDEADLK on the main thread (the lock is not touched); EALREADY when
    // the credentials were never given or were already taken.
    std::vector<StorageHiddenCredential> take();

private:
    std::mutex lock_;
    std::optional<std::vector<StorageHiddenCredential>> values_;
};

// The process that owns a native session's record once the application lets
// go of it: the application itself with "--retire-native-tvc", reading its
// standard input until the application hands off. While the record lives,
// the owner's input stays open and the session's lifecycle lock stays held.
class NativeTVCLifecycleOwner {
public:
    // The line an owner writes on its standard output once it is ready.
    static constexpr std::string_view kReadyLine = "READY\n";
    static constexpr int kHandshakeMilliseconds = 5000;

    // The arguments of the owner: "--retire-native-tvc", the request's
    // upper-case UUID text and the base64 text of the session's identity.
    static std::vector<std::string> retireArguments(const Uuid& requestID, std::span<const uint8_t> identity);

    // Starts `executable` (argv[0] is the executable) with `arguments`, the
    // environment inherited and without a shell: standard input from a pipe
    // the record keeps the write end of, standard output into a pipe read for
    // the handshake, standard error onto `errorLog`, and no other descriptor,
    // whatever this process forgot to mark close-on-exec. Then waits up to
    // 5 s for exactly kReadyLine. Throws EIO when a pipe cannot be made, the
    // error of the launch, of closing the child's ends or of reading, and
    // ETIMEDOUT for any other answer; a child that did not answer is left
    // running with its input at end of file. The lock is never released here.
    static std::shared_ptr<NativeTVCLifecycleOwner> start(const std::string& executable,
                                                          const std::vector<std::string>& arguments, int errorLog,
                                                          std::shared_ptr<NativeTVCLifecycleLock> resourceLock);

    // Whether the owner still runs; one that ended is reaped here. Blocking
    // only briefly; never throws.
    bool isRunning();
    // Closes the write end of the owner's input; a failed close is ignored.
    void closeInput();
    // The lock the owner holds for its session, for the owner that replaces it.
    std::shared_ptr<NativeTVCLifecycleLock> resourceLock();
    // Forgets the lock without releasing it: a replacement holds it now.
    void passLockOn();

    // Closes the write end of the owner's input (a failed close is ignored),
    // then releases the lifecycle lock. A second call does nothing.
    void handOff();

    pid_t pid() const noexcept { return pid_; }
    // Waits for the owner to end: its wait status, also when the running
    // check saw it end; -1 when it cannot be waited for or was waited for.
    int wait();

    // Closes what the record still holds; an owner not waited for is reaped
    // by a detached thread.
    ~NativeTVCLifecycleOwner();
    NativeTVCLifecycleOwner(const NativeTVCLifecycleOwner&) = delete;
    NativeTVCLifecycleOwner& operator=(const NativeTVCLifecycleOwner&) = delete;

private:
    NativeTVCLifecycleOwner(pid_t pid, int processHandle, int input, std::shared_ptr<NativeTVCLifecycleLock> lock)
        : pid_(pid), processHandle_(processHandle), input_(input), resourceLock_(std::move(lock)) {}

    std::mutex lock_;
    pid_t pid_;
    int processHandle_;  // pidfd
    int input_;
    std::shared_ptr<NativeTVCLifecycleLock> resourceLock_;
    bool reaped_ = false;
    std::optional<int> status_;  // seen by the running check, not yet waited for
};

// Closes the read end of a pipe; throws the close error (POSIX).
void closePipeReadEnd(int readEnd);

// The source file's URL resolved through a bookmark of it. Access is always
// granted on this platform; the read-only flag changes nothing. Throws the
// POSIX error of the bookmark or of its resolution. Blocking.
std::shared_ptr<SecurityScopedURLAccess> makeSecurityScopedURLAccess(const StorageURL& url, bool readOnly);

// Whether `path` is the raw namespace mount of the session: directly below
// `mountRoot`, named "Tessarine RAW " followed by text holding the session's
// upper-case UUID, and unchanged by normalisation.
bool isRawNamespaceMountPath(std::string_view path, const Uuid& session, std::string_view mountRoot);

// One entry of the hidden-part credentials with their key files open.
struct HiddenCredentialDescriptors {
    std::string_view password;
    std::vector<int32_t> keyFiles;
    std::vector<int32_t> privateKeys;
};

// Opens the key files and private keys of every credential read-only, in
// nested scopes, and runs body(list) with all of them open; every descriptor
// is closed when body returns or throws.
template <class Body>
auto withHiddenCredentialDescriptors(std::span<const StorageHiddenCredential> credentials, size_t index,
                                     std::vector<HiddenCredentialDescriptors>& made, Body&& body)
    -> decltype(body(made)) {
    if (index >= credentials.size()) return body(made);
    const StorageHiddenCredential& credential = credentials[index];
    return TVCKeyFileCapability::withReadOnlyDescriptors(credential.keys, [&](std::span<const int32_t> keys) {
        return TVCKeyFileCapability::withReadOnlyDescriptors(
            credential.privateKeys, [&](std::span<const int32_t> privates) {
                made.push_back({credential.password, {keys.begin(), keys.end()}, {privates.begin(), privates.end()}});
                struct Pop {
                    std::vector<HiddenCredentialDescriptors>& list;
                    ~Pop() { list.pop_back(); }
                } pop{made};
                return withHiddenCredentialDescriptors(credentials, index + 1, made, body);
            });
    });
}

// The key-file step of adding a password: opens the existing key files, then
// the new ones, all read-only, and runs body(existing, added) with both lists
// open; the new ones close first. A key file that cannot be opened ends the
// call before the body runs. Never on the main thread.
template <class Body>
auto withAddedPasswordKeyFileDescriptors(std::span<const TVCKeyFileCapability> existing,
                                         std::span<const TVCKeyFileCapability> added, Body&& body) {
    return TVCKeyFileCapability::withReadOnlyDescriptors(existing, [&](std::span<const int32_t> existingDescriptors) {
        return TVCKeyFileCapability::withReadOnlyDescriptors(added, [&](std::span<const int32_t> addedDescriptors) {
            return body(existingDescriptors, addedDescriptors);
        });
    });
}

// Each byte as two lower-case hexadecimal digits, in order.
std::vector<std::string> hexString(std::span<const uint8_t> bytes);

}  // namespace tessarine
