/*
 * Passes each step of the hidden-part wizard on to a free hook function, with the shared engine as
 * its first argument. None of the methods is a coroutine: each returns the task it was given, so
 * awaiting the result awaits the hook's own task. An exception inside that task therefore reaches
 * the wizard unchanged.
 */
#include "app/ui/storagekeys/live_storage_hidden_creation_hooks.h"

#include "app/ui/storagekeys/storage_hidden_creation_operations.h"

namespace tessarine {

QCoro::Task<StorageHiddenInspection> LiveStorageHiddenCreationHooks::inspect(
    StorageURL url, std::optional<StorageSourceAccess> expected, Credential main, Credentials protecting,
    Cancellation cancellation) {
    // `expected` may be empty here, whereas both create methods demand a value: an inspection can
    // be asked for before the storage's access is known, a creation cannot.
    return hiddenInspectHook(engine_, std::move(url), std::move(expected), std::move(main), std::move(protecting),
                             std::move(cancellation));
}

QCoro::Task<> LiveStorageHiddenCreationHooks::create(StorageURL url, StorageSourceAccess expected, Credential main,
                                                     Credential added, Credentials protecting, uint64_t size,
                                                     TVCNativeFileSystem fileSystem) {
    // The credentials are given up by std::move, so nothing may read them after this call.
    return hiddenCreateHook(engine_, std::move(url), std::move(expected), std::move(main), std::move(added),
                            std::move(protecting), size, fileSystem);
}

QCoro::Task<> LiveStorageHiddenCreationHooks::mount(VolumeManager& manager, StorageURL url, Credential credential) {
    // Only a reference to `manager` is passed, so it has to stay alive until the returned task
    // ends.
    return hiddenMountHook(engine_, manager, std::move(url), std::move(credential));
}

QCoro::Task<> LiveStorageHiddenCreationHooks::createWithCertificate(StorageURL url, StorageSourceAccess expected,
                                                                    Credential main, Credential added,
                                                                    Credentials protecting, uint64_t size,
                                                                    TVCNativeFileSystem fileSystem,
                                                                    TVCKeyFileCapability certificate) {
    return hiddenCreateWithCertificateHook(engine_, std::move(url), std::move(expected), std::move(main),
                                           std::move(added), std::move(protecting), size, fileSystem,
                                           std::move(certificate));
}

}  // namespace tessarine
