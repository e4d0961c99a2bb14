/*
 * Answers the inventory queries by forwarding each to a function that the test supplies, so a
 * lifecycle owner can run without touching real mounts, images or stored records.
 */
#pragma once

// FakeNativeLifecycleInventory: the lifecycle owner's inventory over scripts
// a test sets; an empty intent script finds none and an empty identity check
// passes.

#include <functional>
#include <utility>

#include "app/volumes/native/native_lifecycle_inventory.h"

namespace tessarine::testing {

class FakeNativeLifecycleInventory final : public NativeLifecycleInventoryOperations {
public:
    // volumePresent and findServiceMount have no fallback and must be set before they are reached,
    // because calling an empty std::function throws std::bad_function_call. The other two may stay
    // empty.
    struct Scripts {
        std::function<Task<bool>(NativeTVCVolume)> volumePresent;
        std::function<std::optional<NativeTVCServiceMount>(RawServiceMountQuery)> findServiceMount;
        std::function<std::optional<SectorProbeRegistration>(Uuid)> loadIntent;
        std::function<void(NativeTVCImage)> checkImageIdentity;
    };

    // Takes the scripts over for good; a test changes later answers through state its functions
    // capture.
    explicit FakeNativeLifecycleInventory(Scripts scripts) : s_(std::move(scripts)) {}

    Task<bool> volumePresent(NativeTVCVolume volume) override { return s_.volumePresent(std::move(volume)); }
    std::optional<NativeTVCServiceMount> findServiceMount(RawServiceMountQuery query) override {
        return s_.findServiceMount(std::move(query));
    }
    std::optional<SectorProbeRegistration> loadIntent(Uuid requestID) override {
        if (!s_.loadIntent) return std::nullopt;
        return s_.loadIntent(requestID);
    }
    void checkImageIdentity(NativeTVCImage image) override {
        // A script reports a mismatch by throwing, since there is no result to return.
        if (s_.checkImageIdentity) s_.checkImageIdentity(std::move(image));
    }

private:
    Scripts s_;
};

}  // namespace tessarine::testing
