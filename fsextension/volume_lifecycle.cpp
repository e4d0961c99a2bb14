// Activation, mount, unmount, deactivation and synchronisation. A writable
// mount writes nothing into the volume of its own accord: the markers another
// platform's indexers and file managers read have no meaning here.

#include "fsextension/volume_operation.h"

namespace tessarine::fsextension {

using namespace fskit;

// Both this and mount open the engine session under stateLock_ and reply once the lock is
// released; activation answers with the root item, mount with an empty success.
void TessarineVolume::activate(const TaskOptions& options, Reply<ItemRef> reply) {
    applyVolumeOptions(options);
    runOperation(*this, reply, "activate", "", [&] {
        {
            std::lock_guard lock(stateLock_);
            openEngineSession();
        }
        reply(ItemRef(root_));
    });
}

void TessarineVolume::mount(const TaskOptions& options, Reply<> reply) {
    applyVolumeOptions(options);
    runOperation(*this, reply, "mount", "", [&] {
        {
            std::lock_guard lock(stateLock_);
            openEngineSession();
        }
        log("mounted");
        reply();
    });
}

// Returns the latched fileCloseFailure_ and not just the outcome of this pass, so a close that
// failed earlier is reported here again. Callers hold stateLock_.
std::shared_ptr<const Error> TessarineVolume::closeAllOpenFiles() {
    closeEveryHandle();
    return fileCloseFailure_;
}

// Runs each teardown step even after one has failed and returns the first failure: `earlier`, then
// the engine close, then the device sync. Callers hold stateLock_.
std::shared_ptr<const Error> TessarineVolume::closeEngineSession(std::shared_ptr<const Error> earlier,
                                                                 CloudRecords records) {
    auto result = std::move(earlier);
    // Read before the reset below, because session_ is null by the time the mount records are
    // decided on.
    const bool opened = session_ != nullptr;
    if (session_) {
        try {
            session_->close();
            log("engine session closed");
        } catch (const Error& error) {
            log("engine close failed: " + error.description());
            if (!result) result = error.copy();
        }
        session_.reset();
    }
    // The sync comes after the engine's close, so that blocks written by the close are covered
    // too.
    if (auto failure = synchronizeBlockDevice(); failure && !result) result = failure;
    if (auto* cloud = std::get_if<CloudSource>(&source_)) {
        cloud->backing->close();
        // If no session was open, the records stay unless the caller passed CloudRecords::remove.
        if (opened || records == CloudRecords::remove) cloud->backing->deleteMountRecords();
    }
    return result;
}

// Null means success or a source that is not a block device. A throwing sync is turned into a
// return value, so teardown can go on.
std::shared_ptr<const Error> TessarineVolume::synchronizeBlockDevice() {
    auto* block = std::get_if<BlockDeviceSource>(&source_);
    if (!block) return nullptr;
    try {
        block->backing->synchronizeDevice();
    } catch (const std::exception&) {
        // The backing latched the failure.
        return block->backing->syncFailure();
    }
    return nullptr;
}

std::shared_ptr<const Error> TessarineVolume::closeFilesAndEngineSession(CloudRecords records) {
    std::shared_ptr<const Error> failure;
    {
        std::lock_guard lock(stateLock_);
        failure = closeAllOpenFiles();
    }
    std::lock_guard lock(stateLock_);
    return closeEngineSession(failure, records);
}

// Closes the files but leaves the engine session open for deactivate. The reply is a success even
// after a failed close, since fileCloseFailure_ keeps the error.
void TessarineVolume::unmount(Reply<> reply) {
    log("unmount");
    std::shared_ptr<const Error> failure;
    {
        std::lock_guard lock(stateLock_);
        failure = closeAllOpenFiles();
    }
    if (failure) {
        log("unmount encountered a file-close failure; retained for deactivate");
    } else {
        // A failure stays with the backing for synchronize and unload.
        synchronizeBlockDevice();
    }
    reply();
}

void TessarineVolume::deactivate(const TaskOptions&, Reply<> reply) {
    log("deactivate");
    std::shared_ptr<const Error> failure;
    {
        std::lock_guard lock(stateLock_);
        failure = closeAllOpenFiles();
    }
    // The session and the source are closed before any failure is reported, so an error does not
    // cut the teardown short.
    auto result = closeFilesAndEngineSession();
    if (!result) result = failure;
    if (result)
        reply.fail(mapOperationFailure(*result, "deactivate", ""));
    else
        reply();
}

void TessarineVolume::synchronize(SyncFlags flags, Reply<> reply) {
    synchronizationWorker_->async([this, flags, reply] {
        log("synchronize flags " + std::to_string(flags));
        std::shared_ptr<const Error> result;
        std::shared_ptr<VolumeSession> session;
        {
            std::lock_guard lock(stateLock_);
            result = fileCloseFailure_;
        }
        {
            std::lock_guard lock(stateLock_);
            // The shared pointer keeps the session object alive if deactivate resets session_
            // meanwhile, and lets the engine write without stateLock_ held.
            session = session_;
        }
        if (session) {
            try {
                session->synchronizeGuardedWrites();
            } catch (const Error& error) {
                if (!result) result = error.copy();
            }
        }
        // The device is synchronised even if the engine failed; the reply carries the earliest
        // error, starting with a latched file-close failure.
        if (auto failure = synchronizeBlockDevice(); failure && !result) result = failure;
        if (result)
            reply.fail(mapOperationFailure(*result, "synchronize", ""));
        else
            reply();
    });
}

}  // namespace tessarine::fsextension
