// Probes and every way of opening a session.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/container/api/storage_api.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "engine/interface/errors/storage_error.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "engine/session/engine_calls.h"
#include "engine/session/storage_session.h"
#include "platform/files/unique_fd.h"

namespace tessarine {

using session::refuseMainThread;
using session::underEngineLock;

namespace {

// A descriptor the open made itself; closed unless handed to the session.
UniqueFd openDescriptor(const std::string& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) session::throwErrno();
    return fd;
}

int readWriteFlags(bool readOnly) { return O_CLOEXEC | (readOnly ? O_RDONLY : O_RDWR); }

int32_t probeDescriptor(int fd) {
    int32_t code = underEngineLock([&] { return storage_apple_getStorageType(fd); });
    StorageOpenDiagnostics::recordProbe(code);
    return code;
}

int32_t requireEngineHandle(int32_t engineReturn) {
    if (engineReturn < 0) throw fileSDKOpenFailure(engineReturn);
    return engineReturn;
}

int32_t textOpen(int fd, std::string_view password, bool readOnly) {
    return requireEngineHandle(StorageOpenDiagnostics::tracedDescriptorOpen(readOnly, fd, password, readOnly));
}

// The result handling of the key opens.
int32_t keyOpenHandle(TVMTVCResult result, int32_t handle) {
    std::optional<NTFSOpenFailure> ntfs = StorageOpenDiagnostics::takeNTFSOpenFailure(handle, result);
    session::requireSuccess(result);
    if (ntfs) throw *ntfs;
    return requireEngineHandle(handle);
}

int32_t keyOpen(int fd, const StorageSession::KeyCredentials& credentials, bool readOnly) {
    if (credentials.protectionCredentialCount != 0) throw PlatformError::posix(ENOTSUP);
    const uint8_t* password = credentials.password ? credentials.password->data() : nullptr;
    size_t length = credentials.password ? credentials.password->size() : 0;
    int32_t handle = -1;
    TVMTVCResult result =
        tvm_tvc_file_open_private_keys(fd, readOnly ? 1 : 0, password, length, credentials.keyFileDescriptors.data(),
                                       credentials.keyFileDescriptors.size(), credentials.privateKeyDescriptors.data(),
                                       credentials.privateKeyDescriptors.size(), nullptr, &handle);
    return keyOpenHandle(result, handle);
}

// In the localReader edition a stream must be a vetted descriptor.
std::shared_ptr<FileDescriptorStreamBacking> descriptorBacking(const std::shared_ptr<StorageStreamBacking>& stream) {
    auto backing = std::dynamic_pointer_cast<FileDescriptorStreamBacking>(stream);
    if (!backing) throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::unverifiedStream);
    return backing;
}

}  // namespace

StorageSession::ProbeResult StorageSession::probe(const std::string& path) {
    StorageBuildPolicy::requireLocalURL(StorageURL::fileURL(path));
    const UniqueFd fd = openDescriptor(path, O_RDONLY);
    StorageBuildPolicy::requireReadDescriptor(fd.get());
    return {probeDescriptor(fd.get())};
}

StorageSession::ProbeResult StorageSession::probe(int fileDescriptor) {
    if (StorageBuildPolicy::readOnlyMountsOnly() && tvm_storage_require_read_descriptor(fileDescriptor) != 0)
        return {-1};
    return {probeDescriptor(fileDescriptor)};
}

StorageSession::ProbeResult StorageSession::probe(const std::shared_ptr<StorageStreamBacking>& stream) {
    if (StorageBuildPolicy::readOnlyMountsOnly()) {
        auto backing = std::dynamic_pointer_cast<FileDescriptorStreamBacking>(stream);
        return backing ? probe(backing->fileDescriptor()) : ProbeResult{-1};
    }
    StreamBackingBox box(stream);
    int32_t code = underEngineLock([&] {
        return storage_apple_getStorageTypeCallback(&box, StreamBackingBox::readCallback,
                                                    StreamBackingBox::sizeCallback);
    });
    StorageOpenDiagnostics::recordProbe(code);
    return {code};
}

StorageSession::StorageSession(OpenState state)
    : handle_(state.handle),
      streamBox_(std::move(state.streamBox)),
      ownedDescriptor_(state.ownedDescriptor),
      isReadOnly_(state.readOnly) {}

StorageSession::StorageSession(const std::string& path, std::string_view password, bool readOnly)
    : StorageSession([&] {
          StorageBuildPolicy::requireLocalURL(StorageURL::fileURL(path));
          bool effective = StorageBuildPolicy::effectiveReadOnly(readOnly);
          UniqueFd fd = openDescriptor(path, readWriteFlags(effective));
          StorageBuildPolicy::requireReadDescriptor(fd.get());
          int32_t handle = textOpen(fd.get(), password, effective);
          return OpenState{handle, nullptr, fd.release(), effective};
      }()) {}

StorageSession::StorageSession(int fileDescriptor, std::string_view password, bool readOnly)
    : StorageSession([&] {
          bool effective = StorageBuildPolicy::effectiveReadOnly(readOnly);
          StorageBuildPolicy::requireReadDescriptor(fileDescriptor);
          return OpenState{textOpen(fileDescriptor, password, effective), nullptr, std::nullopt, effective};
      }()) {}

StorageSession::StorageSession(std::shared_ptr<StorageStreamBacking> stream, std::string_view password, bool readOnly)
    : StorageSession([&] {
          if (StorageBuildPolicy::readOnlyMountsOnly()) {
              auto backing = descriptorBacking(stream);
              StorageBuildPolicy::requireReadDescriptor(backing->fileDescriptor());
              int32_t handle = textOpen(backing->fileDescriptor(), password, true);
              return OpenState{handle, std::make_shared<StreamBackingBox>(stream), std::nullopt, true};
          }
          auto box = std::make_shared<StreamBackingBox>(stream);
          int32_t handle =
              requireEngineHandle(StorageOpenDiagnostics::tracedCallbackOpen(readOnly, *box, password, readOnly));
          return OpenState{handle, std::move(box), std::nullopt, readOnly};
      }()) {}

StorageSession::StorageSession(int fileDescriptor, const KeyCredentials& credentials, bool readOnly)
    : StorageSession([&] {
          refuseMainThread();
          bool effective = StorageBuildPolicy::effectiveReadOnly(readOnly);
          StorageBuildPolicy::requireReadDescriptor(fileDescriptor);
          return OpenState{keyOpen(fileDescriptor, credentials, effective), nullptr, std::nullopt, effective};
      }()) {}

StorageSession::StorageSession(const std::string& path, const KeyCredentials& credentials, bool readOnly)
    : StorageSession([&] {
          refuseMainThread();
          StorageBuildPolicy::requireLocalURL(StorageURL::fileURL(path));
          bool effective = StorageBuildPolicy::effectiveReadOnly(readOnly);
          UniqueFd fd = openDescriptor(path, readWriteFlags(effective));
          refuseMainThread();
          StorageBuildPolicy::requireReadDescriptor(fd.get());
          int32_t handle = keyOpen(fd.get(), credentials, effective);
          return OpenState{handle, nullptr, fd.release(), effective};
      }()) {}

StorageSession::StorageSession(std::shared_ptr<StorageStreamBacking> stream, const KeyCredentials& credentials,
                               [[maybe_unused]] bool readOnly)
    : StorageSession([&] {
          refuseMainThread();
          if (StorageBuildPolicy::readOnlyMountsOnly()) {
              auto backing = descriptorBacking(stream);
              StorageBuildPolicy::requireReadDescriptor(backing->fileDescriptor());
              KeyCredentials plain = credentials;
              plain.protectionCredentialCount = 0;
              int32_t handle = keyOpen(backing->fileDescriptor(), plain, true);
              return OpenState{handle, std::make_shared<StreamBackingBox>(stream), std::nullopt, true};
          }
          // The engine has no key open over stream callbacks in either edition
          // (its entry point is a refusing stub): the session refuses with the
          // stub's answer instead of building a stream box for a call that
          // can never open.
          throw TVCSectorFailure(TVMTVCResult{1, EACCES});
      }()) {}

void StorageSession::openProtectedSource(const TVCReadWriteSource&, const KeyCredentials&,
                                         const TVCSectorOpenCancellation*) {
    if (StorageBuildPolicy::readOnlyMountsOnly())
        throw StorageBuildPolicyError(StorageBuildPolicyError::Kind::readOnlyEdition);
    refuseMainThread();
    throw PlatformError::posix(ENOTSUP);
}

}  // namespace tessarine
