#pragma once

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/ui/storagekeys/storage_hidden_creation_model.h"
#include "app/ui/storagekeys/storage_hidden_engine.h"

namespace tessarine {

// Vets the container file at `url` and runs body(descriptor, access) with it
// open (O_NONBLOCK, O_NOFOLLOW, O_CLOEXEC, and O_RDWR when `readWrite`): the
// edition first (readOnlyEdition, nothing opened), then the file
// (StorageSourceAccess::inspect, for writing), then StorageSourceAccessError
// changed when it differs from `expected`. The descriptor closes on every
// way out. Blocking; EDEADLK on the main thread.
void withVettedContainerDescriptor(const StorageURL& url, const std::optional<StorageSourceAccess>& expected,
                                   bool readWrite,
                                   const std::function<void(int fd, const StorageSourceAccess& access)>& body);

// The inspection: the engine's room for a hidden part, with the main
// credential followed by those to protect, on the vetted file; changed when
// the file differs afterwards. Blocking.
StorageHiddenInspection inspectHiddenRoom(const StorageHiddenEngine& engine, const StorageURL& url,
                                          const std::optional<StorageSourceAccess>& expected,
                                          const StorageHiddenCredential& main,
                                          const std::vector<StorageHiddenCredential>& protecting,
                                          const TVCSectorOpenCancellation* cancellation);

// The creation on the vetted file, with the certificate as public key when
// there is one; afterwards the saved passwords filed under the file's old
// and new fingerprints are forgotten (nothing is forgotten when it fails).
// Blocking.
void hiddenCreateBody(const StorageHiddenEngine& engine, const StorageURL& url, const StorageSourceAccess& expected,
                      const std::optional<TVCKeyFileCapability>& certificate, const StorageHiddenCredential& main,
                      const StorageHiddenCredential& added, const std::vector<StorageHiddenCredential>& protecting,
                      uint64_t size, TVCNativeFileSystem fileSystem);

// The live hooks' steps: each runs its blocking work on the user-initiated
// pool and awaits it; the mount goes through the volume manager.
QCoro::Task<StorageHiddenInspection> hiddenInspectHook(std::shared_ptr<const StorageHiddenEngine> engine,
                                                       StorageURL url, std::optional<StorageSourceAccess> expected,
                                                       StorageHiddenCredential main,
                                                       std::vector<StorageHiddenCredential> protecting,
                                                       StorageHiddenCreationModel::Cancellation cancellation);
QCoro::Task<> hiddenCreateHook(std::shared_ptr<const StorageHiddenEngine> engine, StorageURL url,
                               StorageSourceAccess expected, StorageHiddenCredential main,
                               StorageHiddenCredential added, std::vector<StorageHiddenCredential> protecting,
                               uint64_t size, TVCNativeFileSystem fileSystem);
QCoro::Task<> hiddenCreateWithCertificateHook(std::shared_ptr<const StorageHiddenEngine> engine, StorageURL url,
                                              StorageSourceAccess expected, StorageHiddenCredential main,
                                              StorageHiddenCredential added,
                                              std::vector<StorageHiddenCredential> protecting, uint64_t size,
                                              TVCNativeFileSystem fileSystem, TVCKeyFileCapability certificate);
// Opens the created part read-write with the password and key files; private
// keys are never passed.
QCoro::Task<> hiddenMountHook(std::shared_ptr<const StorageHiddenEngine> engine, VolumeManager& manager, StorageURL url,
                              StorageHiddenCredential credential);

}  // namespace tessarine
