/*
 * Hands each call of the properties model's hooks to the function a test has assigned, moving on
 * the volumes that arrive by value. There is no fallback, so a call without its script throws
 * std::bad_function_call.
 */
#pragma once

// The properties model's hooks over scripts a test sets; each script the
// model reaches must be set.

#include <functional>

#include "app/ui/mount/mounted_storage_properties_model.h"

namespace tessarine::testing {

class ScriptedPropertiesHooks final : public MountedStoragePropertiesModel::Hooks {
public:
    // Not a coroutine itself: the script runs during the call, and one that is a plain function
    // throws straight to the caller.
    QCoro::Task<MountedStoragePropertiesSnapshot> load(MountedVolume volume) override {
        return onLoad(std::move(volume));
    }
    bool isMounted(const MountedVolume& volume) override { return onIsMounted(volume); }
    QCoro::Task<> revealSource(MountedVolume volume) override { return onRevealSource(std::move(volume)); }
    void revealVolume(const MountedVolume& volume) override { onRevealVolume(volume); }
    QCoro::Task<> forgetPassword(MountedVolume volume) override { return onForgetPassword(std::move(volume)); }
    QCoro::Task<> eject(MountedVolume volume) override { return onEject(std::move(volume)); }

    // A capturing lambda coroutine must stay assigned until its task ends, since its captures live
    // in this object.
    std::function<QCoro::Task<MountedStoragePropertiesSnapshot>(MountedVolume)> onLoad;
    std::function<bool(const MountedVolume&)> onIsMounted;
    std::function<QCoro::Task<>(MountedVolume)> onRevealSource;
    std::function<void(const MountedVolume&)> onRevealVolume;
    std::function<QCoro::Task<>(MountedVolume)> onForgetPassword;
    std::function<QCoro::Task<>(MountedVolume)> onEject;
};

}  // namespace tessarine::testing
