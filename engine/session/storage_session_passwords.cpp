// Password changes and the key-block backup, without a session.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/errors/cancellation_error.h"
#include "engine/container/api/storage_api.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/interface/sources/tvc_sources.h"
#include "engine/session/engine_calls.h"
#include "engine/session/storage_session.h"

namespace tessarine {

namespace {

// A text password goes to the engine NUL-terminated; one holding U+0000 would be cut there.
std::string terminatedPassword(std::string_view password) {
    if (password.find('\0') != std::string_view::npos) throw PlatformError::posix(EINVAL);
    return std::string(password);
}

bool isInvalidPasswordAnswer(int32_t answer) { return answer == -2 || answer == 14 || answer == 131079; }

template <class Call>
void passwordChange(const std::string& path, const char* operation, Call&& call) {
    StorageBuildPolicy::requireLocalURL(StorageURL::fileURL(path));
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) session::throwErrno();
    int32_t answer = 0;
    try {
        StorageBuildPolicy::requireReadDescriptor(fd);
        answer = session::underEngineLock([&] { return call(fd); });
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    if (answer == 0) return;
    if (isInvalidPasswordAnswer(answer)) throw StorageError::invalidPassword();
    throw StorageError::operationFailed(operation, path, answer);
}

void requireUncancelledSuccess(TVMTVCResult result) {
    if (result.domain == 1 && result.code == ECANCELED) throw CancellationError();
    session::requireSuccess(result);
}

const uint8_t* bytesOf(const std::optional<std::span<const uint8_t>>& password) {
    return password ? password->data() : nullptr;
}
size_t lengthOf(const std::optional<std::span<const uint8_t>>& password) { return password ? password->size() : 0; }

}  // namespace

void StorageSession::changePassword(const std::string& path, std::string_view oldPassword,
                                    std::string_view newPassword) {
    StorageBuildPolicy::requireContainerMutation();
    std::string oldText = terminatedPassword(oldPassword), newText = terminatedPassword(newPassword);
    passwordChange(path, "changePassword",
                   [&](int fd) { return storage_apple_changePassword(fd, oldText.c_str(), newText.c_str()); });
}

void StorageSession::addPassword(const std::string& path, std::string_view existing, std::string_view newPassword) {
    StorageBuildPolicy::requireContainerMutation();
    std::string existingText = terminatedPassword(existing), newText = terminatedPassword(newPassword);
    passwordChange(path, "addPassword",
                   [&](int fd) { return storage_apple_addPassword(fd, existingText.c_str(), newText.c_str()); });
}

void StorageSession::removePassword(const std::string& path, std::string_view password) {
    StorageBuildPolicy::requireContainerMutation();
    std::string text = terminatedPassword(password);
    passwordChange(path, "removePassword", [&](int fd) { return storage_apple_removePassword(fd, text.c_str()); });
}

void StorageSession::addPassword(int fileDescriptor, std::optional<std::span<const uint8_t>> existing,
                                 const std::vector<int32_t>& existingKeyFileDescriptors,
                                 std::optional<std::span<const uint8_t>> newPassword,
                                 const std::vector<int32_t>& newKeyFileDescriptors,
                                 const TVCSectorOpenCancellation* cancellation) {
    session::refuseMainThread();
    TVMTVCResult result = withOptionalControl(cancellation, [&](const TVMTVCOpenControl* control) {
        return tvm_tvc_add_password_credentials(fileDescriptor, bytesOf(existing), lengthOf(existing),
                                                existingKeyFileDescriptors.data(), existingKeyFileDescriptors.size(),
                                                bytesOf(newPassword), lengthOf(newPassword),
                                                newKeyFileDescriptors.data(), newKeyFileDescriptors.size(), control);
    });
    requireUncancelledSuccess(result);
}

std::vector<uint8_t> StorageSession::keyBlockBackup(int fileDescriptor,
                                                    std::optional<std::span<const uint8_t>> password,
                                                    const std::vector<int32_t>& keyFileDescriptors,
                                                    const TVCSectorOpenCancellation* cancellation) {
    session::refuseMainThread();
    Output output;
    TVMTVCResult result = withOptionalControl(cancellation, [&](const TVMTVCOpenControl* control) {
        return tvm_tvc_backup_header_credentials(fileDescriptor, bytesOf(password), lengthOf(password),
                                                 keyFileDescriptors.data(), keyFileDescriptors.size(), control, &output,
                                                 backupWriteCallback);
    });
    if (result.domain != 0) {
        TVCSectorErase(output.bytes.data(), output.bytes.size());
        requireUncancelledSuccess(result);
    }
    if (output.bytes.empty()) throw PlatformError::posix(EIO);
    return std::move(output.bytes);
}

}  // namespace tessarine
