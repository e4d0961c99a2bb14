/*
 * Adapts a bundle of closures to the hook interface that a native session calls, moving arguments
 * through and returning the closure's task unchanged. The queries derive their answers from which
 * closures are set, and the calls behind them do not check again, so a caller asks the query
 * first. The remaining closures are called without a test, and an empty one throws
 * std::bad_function_call at the call. After construction the closures are private, so a test
 * steers a running session through state they capture.
 */
#pragma once

// ScriptedNativeSessionHooks: a native session's hooks over the closures of
// its Scripts, which a test sets before it makes the session. A transport, a
// recovery, a finalization or a forced teardown left unset is missing, as
// its query says.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/volumes/native/native_tvc_session.h"

namespace tessarine::testing {

// Registration is the type the session itself is instantiated with. It travels by value and is
// moved on into the closure, so it has to be movable.
template <class Registration>
class ScriptedNativeSessionHooks final : public NativeTVCSession<Registration>::Hooks {
public:
    using Snapshot = NativeTVCSessionSnapshot<Registration>;
    template <class T>
    using Task = QCoro::Task<T>;

    // Attach and detach share one struct so that a single optional decides on both. Once that
    // optional is set, both closures need a target, because hasTransport() looks at the optional
    // and not inside it.
    struct Transport {
        std::function<Task<NativeTVCTransportImage>(Registration)> attach;
        // The image may be absent, so a script has to test it before use.
        std::function<Task<void>(std::optional<NativeTVCTransportImage>, Registration)> detach;
    };

    struct Scripts {
        std::function<Task<Registration>(std::string, Uuid)> registerSource;
        std::function<Task<NativeTVCServiceMount>(Registration)> mountService;
        std::function<Task<NativeTVCImage>(StorageURL, Registration)> attachImage;
        std::function<Task<std::vector<NativeTVCVolume>>(NativeTVCImage, Registration)> mountNativeVolumes;
        // The registration is the one argument a script can count on here: service URL, image and
        // identity may each be empty.
        std::function<Task<void>(std::optional<StorageURL>, std::optional<NativeTVCImage>, Registration,
                                 std::optional<NativeTVCServiceIdentity>)>
            detachImage;
        std::function<Task<void>(std::optional<StorageURL>, Registration, std::optional<NativeTVCServiceIdentity>)>
            unmountService;
        std::function<Task<void>(Registration)> retireRegistration;
        std::function<Task<void>()> releaseSource;
        // A script gets its own snapshot here and may keep it, while changed below receives a
        // reference and has to copy what it wants to hold on to.
        std::function<Task<void>(Snapshot)> persist;
        // No task is returned, so the script has finished by the time the call comes back.
        std::function<void(const Snapshot&)> changed;
        std::optional<Transport> transport;
        std::function<Task<std::optional<Registration>>(Uuid)> recoverRegistration;
        std::function<Task<void>(Registration)> finalizeRegistration;
        // Taking the type from the ordinary script keeps both signatures equal, so a test can
        // assign the same closure to the ordinary and the forced step.
        decltype(detachImage) forcedDetachImage;
        decltype(unmountService) forcedUnmountService;
    };

    // Takes the scripts by value: changing the test's own Scripts object afterwards does not reach
    // these hooks.
    explicit ScriptedNativeSessionHooks(Scripts scripts) : s_(std::move(scripts)) {}

    // Not a coroutine itself: the closure runs at once and its task is handed back. Moving the
    // password lets the closure's own parameter own it while the task is suspended.
    Task<Registration> registerSource(std::string password, Uuid requestID) override {
        return s_.registerSource(std::move(password), requestID);
    }
    Task<NativeTVCServiceMount> mountService(Registration registration) override {
        return s_.mountService(std::move(registration));
    }
    Task<NativeTVCImage> attachImage(StorageURL serviceURL, Registration registration) override {
        return s_.attachImage(std::move(serviceURL), std::move(registration));
    }
    Task<std::vector<NativeTVCVolume>> mountNativeVolumes(NativeTVCImage image, Registration registration) override {
        return s_.mountNativeVolumes(std::move(image), std::move(registration));
    }
    Task<void> detachImage(std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                           Registration registration, std::optional<NativeTVCServiceIdentity> identity) override {
        return s_.detachImage(std::move(serviceURL), std::move(image), std::move(registration), std::move(identity));
    }
    Task<void> unmountService(std::optional<StorageURL> serviceURL, Registration registration,
                              std::optional<NativeTVCServiceIdentity> identity) override {
        return s_.unmountService(std::move(serviceURL), std::move(registration), std::move(identity));
    }
    Task<void> retireRegistration(Registration registration) override {
        return s_.retireRegistration(std::move(registration));
    }
    Task<void> releaseSource() override { return s_.releaseSource(); }
    Task<void> persist(Snapshot snapshot) override { return s_.persist(std::move(snapshot)); }
    void changed(const Snapshot& snapshot) override { s_.changed(snapshot); }
    bool hasTransport() const override { return s_.transport.has_value(); }
    // Dereferences the optional unchecked, as detachTransport does, so hasTransport() must be true
    // before either is called.
    Task<NativeTVCTransportImage> attachTransport(Registration registration) override {
        return s_.transport->attach(std::move(registration));
    }
    Task<void> detachTransport(std::optional<NativeTVCTransportImage> image, Registration registration) override {
        return s_.transport->detach(std::move(image), std::move(registration));
    }
    // The conversion of std::function to bool is explicit, hence the bool(...) in a return
    // statement.
    bool hasRecoverRegistration() const override { return bool(s_.recoverRegistration); }
    // The script may answer with an empty optional, which differs from having no recovery at all.
    Task<std::optional<Registration>> recoverRegistration(Uuid requestID) override {
        return s_.recoverRegistration(requestID);
    }
    bool hasFinalizeRegistration() const override { return bool(s_.finalizeRegistration); }
    Task<void> finalizeRegistration(Registration registration) override {
        return s_.finalizeRegistration(std::move(registration));
    }
    // Both closures are required: with forcedDetachImage set and forcedUnmountService empty the
    // answer is false, and the forced teardown counts as missing.
    bool hasForcedTeardown() const override { return s_.forcedDetachImage && s_.forcedUnmountService; }
    Task<void> forcedDetachImage(std::optional<StorageURL> serviceURL, std::optional<NativeTVCImage> image,
                                 Registration registration, std::optional<NativeTVCServiceIdentity> identity) override {
        return s_.forcedDetachImage(std::move(serviceURL), std::move(image), std::move(registration),
                                    std::move(identity));
    }
    Task<void> forcedUnmountService(std::optional<StorageURL> serviceURL, Registration registration,
                                    std::optional<NativeTVCServiceIdentity> identity) override {
        return s_.forcedUnmountService(std::move(serviceURL), std::move(registration), std::move(identity));
    }

private:
    // Keeps the closures, and so their captures, alive. A lambda that is itself a coroutine reads
    // its captures from the closure object and not from its frame, so the hooks must outlive the
    // tasks they return.
    Scripts s_;
};

}  // namespace tessarine::testing
