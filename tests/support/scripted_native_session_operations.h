/*
 * Serves the native session operations from one struct of closures, passing the context along as
 * first argument wherever the interface supplies one. Four queries are computed from whether
 * closures are set, and the calls they guard rely on the caller having asked. The transport pair
 * has no query, so both of its closures are needed as soon as a session uses a transport. The
 * function at the end wraps everything in a shared pointer to the interface, which is the form to
 * pass on.
 */
#pragma once

// ScriptedNativeSessionOperations: the native session operations over the
// closures of NativeSessionScripts, which a test sets before it opens or
// recovers a session. A recovery, a finalization, a forced teardown or an
// image listing left unset is missing, as its query says; the record
// location defaults to the session store's.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/volumes/native/native_session_store.h"
#include "app/volumes/native/route/native_session_hooks.h"

namespace tessarine::testing {

// An aggregate, so a test can name just the closures it needs with designated initializers, in
// declaration order. Registration is fixed to one type here, which is why no template is needed.
struct NativeSessionScripts {
    using Registration = SectorProbeRegistration;
    using Context = NativeSessionContext;
    template <class T>
    using Task = QCoro::Task<T>;

    std::function<Task<Registration>(Context, std::string, Uuid)> registerSource;
    std::function<Task<NativeTVCServiceMount>(Context, Registration)> mountService;
    std::function<Task<NativeTVCImage>(Context, StorageURL serviceURL, Registration)> attachImage;
    std::function<Task<std::vector<NativeTVCVolume>>(Context, NativeTVCImage, Registration)> mountNativeVolumes;
    // Service URL, image and identity can each be empty, so a script tests them before use;
    // context and registration always come with a value.
    std::function<Task<void>(Context, std::optional<StorageURL>, std::optional<NativeTVCImage>, Registration,
                             std::optional<NativeTVCServiceIdentity>)>
        detachImage;
    std::function<Task<void>(Context, std::optional<StorageURL>, Registration, std::optional<NativeTVCServiceIdentity>)>
        unmountService;
    std::function<Task<void>(Context, Registration)> retireRegistration;
    std::function<Task<void>(Context)> releaseSource;
    std::function<Task<void>(Context, NativeSessionSnapshot)> persist;
    // Nothing in the operations reports whether these two are set, so an empty one shows up as
    // std::bad_function_call when it is called.
    std::function<Task<NativeTVCTransportImage>(Context, Registration)> attachTransport;
    std::function<Task<void>(Context, std::optional<NativeTVCTransportImage>, Registration)> detachTransport;
    // No context comes with this call: the script has the request's id and its own captures to
    // work from. An empty optional is a valid answer.
    std::function<Task<std::optional<Registration>>(Uuid)> recoverRegistration;
    std::function<Task<void>(Context, Registration)> finalizeRegistration;
    // The type follows detachImage, so one closure can serve the ordinary and the forced detach,
    // and a change of signature reaches both. The unmount below works alike.
    decltype(detachImage) forcedDetachImage;
    decltype(unmountService) forcedUnmountService;
    // The two unnamed flags are readOnly and then mount, followed by the base name. They share a
    // type, so a lambda that swaps them still compiles.
    std::function<Task<std::vector<NativeTVCVolume>>(VolumeManager&, NativeTVCImage, bool, bool,
                                                     std::optional<std::string>)>
        mountImageVolumes;
    // The one closure with a default, so a test that wants its records elsewhere replaces it. It
    // returns the location directly and not through a task.
    std::function<StorageURL(Uuid)> recordURL = nativeSessionRecordURL;
};

class ScriptedNativeSessionOperations final : public NativeSessionOperations {
public:
    // The scripts are moved in, so whatever a test wants to vary later has to sit behind a
    // capture, such as a reference or a shared pointer.
    explicit ScriptedNativeSessionOperations(NativeSessionScripts scripts) : s_(std::move(scripts)) {}

    // Calls the closure immediately and returns its task, adding no coroutine of its own. An
    // exception thrown by a closure that is not a coroutine therefore leaves this call directly,
    // and is not kept for the co_await.
    Task<Registration> registerSource(Context c, std::string password, Uuid requestID) override {
        return s_.registerSource(std::move(c), std::move(password), requestID);
    }
    Task<NativeTVCServiceMount> mountService(Context c, Registration registration) override {
        return s_.mountService(std::move(c), std::move(registration));
    }
    Task<NativeTVCImage> attachImage(Context c, StorageURL serviceURL, Registration registration) override {
        return s_.attachImage(std::move(c), std::move(serviceURL), std::move(registration));
    }
    Task<std::vector<NativeTVCVolume>> mountNativeVolumes(Context c, NativeTVCImage image,
                                                          Registration registration) override {
        return s_.mountNativeVolumes(std::move(c), std::move(image), std::move(registration));
    }
    // Empty optionals are passed on as they are, so the script sees exactly what the caller knew.
    Task<void> detachImage(Context c, std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                           Registration registration, std::optional<NativeTVCServiceIdentity> identity) override {
        return s_.detachImage(std::move(c), std::move(serviceURL), std::move(image), std::move(registration),
                              std::move(identity));
    }
    Task<void> unmountService(Context c, std::optional<StorageURL> serviceURL, Registration registration,
                              std::optional<NativeTVCServiceIdentity> identity) override {
        return s_.unmountService(std::move(c), std::move(serviceURL), std::move(registration), std::move(identity));
    }
    Task<void> retireRegistration(Context c, Registration registration) override {
        return s_.retireRegistration(std::move(c), std::move(registration));
    }
    Task<void> releaseSource(Context c) override { return s_.releaseSource(std::move(c)); }
    // The snapshot is moved to the script, which may store it without a further copy.
    Task<void> persist(Context c, NativeSessionSnapshot snapshot) override {
        return s_.persist(std::move(c), std::move(snapshot));
    }
    Task<NativeTVCTransportImage> attachTransport(Context c, Registration registration) override {
        return s_.attachTransport(std::move(c), std::move(registration));
    }
    Task<void> detachTransport(Context c, std::optional<NativeTVCTransportImage> image,
                               Registration registration) override {
        return s_.detachTransport(std::move(c), std::move(image), std::move(registration));
    }
    bool hasRecoverRegistration() const override { return bool(s_.recoverRegistration); }
    // Needs hasRecoverRegistration() to be true, since an empty closure throws here.
    Task<std::optional<Registration>> recoverRegistration(Uuid requestID) override {
        return s_.recoverRegistration(requestID);
    }
    bool hasFinalizeRegistration() const override { return bool(s_.finalizeRegistration); }
    // Needs hasFinalizeRegistration() to be true, for the same reason.
    Task<void> finalizeRegistration(Context c, Registration registration) override {
        return s_.finalizeRegistration(std::move(c), std::move(registration));
    }
    // One forced script alone is not enough: both have to be set before the pair is offered, so
    // that a forced detach can be followed by a forced unmount.
    bool hasForcedTeardown() const override { return s_.forcedDetachImage && s_.forcedUnmountService; }
    Task<void> forcedDetachImage(Context c, std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                                 Registration registration, std::optional<NativeTVCServiceIdentity> identity) override {
        return s_.forcedDetachImage(std::move(c), std::move(serviceURL), std::move(image), std::move(registration),
                                    std::move(identity));
    }
    Task<void> forcedUnmountService(Context c, std::optional<StorageURL> serviceURL, Registration registration,
                                    std::optional<NativeTVCServiceIdentity> identity) override {
        return s_.forcedUnmountService(std::move(c), std::move(serviceURL), std::move(registration),
                                       std::move(identity));
    }
    bool hasImageVolumes() const override { return bool(s_.mountImageVolumes); }
    // The manager is passed by reference and stays the caller's, so it has to live until the
    // returned task is done; the image and the name are moved to the script. Call it only when
    // hasImageVolumes() is true.
    Task<std::vector<NativeTVCVolume>> mountImageVolumes(VolumeManager& manager, NativeTVCImage image, bool readOnly,
                                                         bool mount, std::optional<std::string> baseName) override {
        return s_.mountImageVolumes(manager, std::move(image), readOnly, mount, std::move(baseName));
    }
    StorageURL recordURL(Uuid requestID) override { return s_.recordURL(requestID); }

private:
    // Owns the closures and their captures, which a suspended lambda coroutine may still read, so
    // this object has to outlive the tasks it returned.
    NativeSessionScripts s_;
};

// Returns the interface type. Sharing the ownership lets the closures live as long as the last
// holder, even after the test has let go of its own pointer.
inline std::shared_ptr<NativeSessionOperations> scriptedNativeSessionOperations(NativeSessionScripts scripts) {
    return std::make_shared<ScriptedNativeSessionOperations>(std::move(scripts));
}

}  // namespace tessarine::testing
