/*
 * Turns each password operation into one StoragePasswordRequest and runs it while the storage is
 * unmounted. The public methods only fill in the request, and all of them end in run(), which
 * starts the coroutine that owns the request and a share of the engine. What a request does is
 * told by its `operation` and by which optional fields were filled, so a new kind of operation
 * needs its fields set before run().
 */
#include "app/ui/storagekeys/live_storage_password_hooks.h"

#include "app/ui/storagekeys/storage_password_operations.h"
#include "app/volumes/unmounted_storage.h"

namespace tessarine {
namespace {

// Fills the fields that a change and an addition share. Key files, cancellation and hidden
// credentials keep their defaults, and a change is sent in just that state.
StoragePasswordRequest requestOf(StorageURL url, StoragePasswordOperation operation, std::string current,
                                 std::string added) {
    StoragePasswordRequest made;
    made.url = std::move(url);
    made.operation = operation;
    made.currentPassword = std::move(current);
    made.newPassword = std::move(added);
    return made;
}

// An added password's request: with its key files and the user's cancellation.
StoragePasswordRequest additionOf(StorageURL url, std::string current, std::string added,
                                  ChangeStoragePasswordModel::KeyFiles currentKeyFiles,
                                  ChangeStoragePasswordModel::KeyFiles addedKeyFiles,
                                  ChangeStoragePasswordModel::Cancellation cancellation) {
    // The operation is fixed to `add` here, so the three kinds of addition differ only in the
    // fields set afterwards.
    StoragePasswordRequest made =
        requestOf(std::move(url), StoragePasswordOperation::add, std::move(current), std::move(added));
    made.currentKeyFiles = std::move(currentKeyFiles);
    made.newKeyFiles = std::move(addedKeyFiles);
    made.cancellation = std::move(cancellation);
    return made;
}

// A coroutine of its own, so that the request and the engine live in its
// frame when the hooks go while it runs.
QCoro::Task<> runInsideUnmountedStorage(VolumeManager* manager, std::shared_ptr<const StoragePasswordEngine> engine,
                                        StoragePasswordRequest request) {
    // A copy, because `request` has to stay whole for the operation, which reads it later.
    const StorageURL url = request.url;
    // Capturing by reference holds because both names are parameters in this coroutine's frame,
    // which stays alive while the co_await below is suspended. Without that await the references
    // would dangle.
    auto operation = [&request, &engine] { return storagePasswordOperationTask(request, engine); };
    co_await withUnmountedStorage(*manager, url, std::move(operation));
}

}  // namespace

QCoro::Task<> LiveStoragePasswordHooks::run(StoragePasswordRequest request) {
    // `engine_` is copied, giving the coroutine a share of its own, but the manager goes as a bare
    // address: it must outlive the running task and not just this object.
    return runInsideUnmountedStorage(&manager_, engine_, std::move(request));
}

QCoro::Task<> LiveStoragePasswordHooks::changePassword(StorageURL url, std::string current, std::string added) {
    return run(requestOf(std::move(url), StoragePasswordOperation::change, std::move(current), std::move(added)));
}

QCoro::Task<> LiveStoragePasswordHooks::addPassword(StorageURL url, std::string current, std::string added,
                                                    KeyFiles currentKeyFiles, KeyFiles addedKeyFiles,
                                                    Cancellation cancellation) {
    return run(additionOf(std::move(url), std::move(current), std::move(added), std::move(currentKeyFiles),
                          std::move(addedKeyFiles), std::move(cancellation)));
}

QCoro::Task<> LiveStoragePasswordHooks::addHiddenPassword(StorageURL url, std::string current, std::string added,
                                                          KeyFiles currentKeyFiles, KeyFiles addedKeyFiles,
                                                          StorageHiddenCredential hidden,
                                                          std::vector<StorageHiddenCredential> protectedCredentials,
                                                          Cancellation cancellation) {
    StoragePasswordRequest made =
        additionOf(std::move(url), std::move(current), std::move(added), std::move(currentKeyFiles),
                   std::move(addedKeyFiles), std::move(cancellation));
    // The `hidden` field is what tells this request from the other additions, as the operation is
    // `add` for all of them.
    made.hidden = std::move(hidden);
    made.protectedCredentials = std::move(protectedCredentials);
    return run(std::move(made));
}

QCoro::Task<> LiveStoragePasswordHooks::addProtectedMainPassword(
    StorageURL url, std::string current, std::string added, KeyFiles currentKeyFiles, KeyFiles addedKeyFiles,
    std::vector<StorageHiddenCredential> protectedCredentials, Cancellation cancellation) {
    StoragePasswordRequest made =
        additionOf(std::move(url), std::move(current), std::move(added), std::move(currentKeyFiles),
                   std::move(addedKeyFiles), std::move(cancellation));
    // `hidden` is left at its default: the protected credentials go along, but the password is
    // added to the main part.
    made.protectedCredentials = std::move(protectedCredentials);
    return run(std::move(made));
}

}  // namespace tessarine
