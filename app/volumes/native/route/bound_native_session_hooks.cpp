/*
 * Connects a native session to a shared set of operations: the step calls pass on their arguments
 * with the context kept here, save the recovery look-up, and hand back the operation's own task.
 * The session decides the order of the steps and awaits the tasks; nothing here waits, retries or
 * catches. The transport query and the announcement of a new snapshot are answered from the
 * context instead.
 */
#include "app/volumes/native/route/bound_native_session_hooks.h"

#include <utility>

namespace tessarine {

BoundNativeSessionHooks::BoundNativeSessionHooks(std::shared_ptr<NativeSessionOperations> operations,
                                                 NativeSessionContext context)
    : operations_(std::move(operations)), context_(std::move(context)) {}

QCoro::Task<SectorProbeRegistration> BoundNativeSessionHooks::registerSource(std::string password, Uuid requestID) {
    // Not a coroutine: the operation is called at once and its task returned, so an error thrown
    // before that task exists leaves this call directly.
    return operations_->registerSource(context_, std::move(password), requestID);
}

QCoro::Task<NativeTVCServiceMount> BoundNativeSessionHooks::mountService(Registration registration) {
    return operations_->mountService(context_, std::move(registration));
}

QCoro::Task<NativeTVCImage> BoundNativeSessionHooks::attachImage(StorageURL serviceURL, Registration registration) {
    return operations_->attachImage(context_, std::move(serviceURL), std::move(registration));
}

QCoro::Task<std::vector<NativeTVCVolume>> BoundNativeSessionHooks::mountNativeVolumes(NativeTVCImage image,
                                                                                      Registration registration) {
    return operations_->mountNativeVolumes(context_, std::move(image), std::move(registration));
}

// After an open that failed in attachImage, the close arrives here with a service URL but no
// image, as the session records the image when the attach returns.
QCoro::Task<void> BoundNativeSessionHooks::detachImage(std::optional<StorageURL> serviceURL,
                                                       std::optional<NativeTVCImage> image, Registration registration,
                                                       std::optional<NativeTVCServiceIdentity> identity) {
    return operations_->detachImage(context_, std::move(serviceURL), std::move(image), std::move(registration),
                                    std::move(identity));
}

QCoro::Task<void> BoundNativeSessionHooks::unmountService(std::optional<StorageURL> serviceURL,
                                                          Registration registration,
                                                          std::optional<NativeTVCServiceIdentity> identity) {
    return operations_->unmountService(context_, std::move(serviceURL), std::move(registration), std::move(identity));
}

QCoro::Task<void> BoundNativeSessionHooks::retireRegistration(Registration registration) {
    return operations_->retireRegistration(context_, std::move(registration));
}

QCoro::Task<void> BoundNativeSessionHooks::releaseSource() { return operations_->releaseSource(context_); }

// The snapshot is the session's copy from the moment of the call, so a later phase change does not
// alter what is being stored.
QCoro::Task<void> BoundNativeSessionHooks::persist(Snapshot snapshot) {
    return operations_->persist(context_, std::move(snapshot));
}

// Runs synchronously before the persist of the same phase; the context's manager must not be null.
void BoundNativeSessionHooks::changed(const Snapshot& snapshot) { logNativeSessionStage(*context_.manager, snapshot); }

// The session asks again on close if it recorded a transport, and fails with ENOTSUP on false, so
// the answer must hold for the session's life.
bool BoundNativeSessionHooks::hasTransport() const { return context_.binding->blockTransport; }

QCoro::Task<NativeTVCTransportImage> BoundNativeSessionHooks::attachTransport(Registration registration) {
    return operations_->attachTransport(context_, std::move(registration));
}

// The image is empty when attachTransport threw, because the session records the attempt before it
// starts.
QCoro::Task<void> BoundNativeSessionHooks::detachTransport(std::optional<NativeTVCTransportImage> image,
                                                           Registration registration) {
    return operations_->detachTransport(context_, std::move(image), std::move(registration));
}

// Read when a new session is built: true puts intent version 1 in its record.
bool BoundNativeSessionHooks::hasRecoverRegistration() const { return operations_->hasRecoverRegistration(); }

QCoro::Task<std::optional<SectorProbeRegistration>> BoundNativeSessionHooks::recoverRegistration(Uuid requestID) {
    return operations_->recoverRegistration(requestID);
}

// True makes the session keep the retired registration until finalizeRegistration has succeeded.
bool BoundNativeSessionHooks::hasFinalizeRegistration() const { return operations_->hasFinalizeRegistration(); }

QCoro::Task<void> BoundNativeSessionHooks::finalizeRegistration(Registration registration) {
    return operations_->finalizeRegistration(context_, std::move(registration));
}

// When false, a forced close that reaches the image detach fails with ENOTSUP; it does not fall
// back to the ordinary detach.
bool BoundNativeSessionHooks::hasForcedTeardown() const { return operations_->hasForcedTeardown(); }

QCoro::Task<void> BoundNativeSessionHooks::forcedDetachImage(std::optional<StorageURL> serviceURL,
                                                             std::optional<NativeTVCImage> image,
                                                             Registration registration,
                                                             std::optional<NativeTVCServiceIdentity> identity) {
    return operations_->forcedDetachImage(context_, std::move(serviceURL), std::move(image), std::move(registration),
                                          std::move(identity));
}

QCoro::Task<void> BoundNativeSessionHooks::forcedUnmountService(std::optional<StorageURL> serviceURL,
                                                                Registration registration,
                                                                std::optional<NativeTVCServiceIdentity> identity) {
    return operations_->forcedUnmountService(context_, std::move(serviceURL), std::move(registration),
                                             std::move(identity));
}

}  // namespace tessarine
