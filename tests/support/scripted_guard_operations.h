/*
 * Every override passes its arguments to a closure held in a public member and returns that
 * closure's task as its own, so the awaiting code talks to the script directly. The members are
 * looked up at the call, so a test may swap one between two calls. Where a closure is empty, one
 * shared coroutine template supplies a task of the right type that carries the failure.
 */
#pragma once

// Guard operations a test scripts one by one: each member calls the script
// of the same name, and one left empty throws
// StorageGuardClientFailure::unavailable, as the live record does without
// operations.

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>

#include "app/protection/storage_guard_mount_preparation.h"

namespace tessarine::testing {

class ScriptedGuardOperations final : public StorageGuardVolumeOperations {
public:
    // An empty optional is an answer the script picks, and is not the same as leaving the script
    // unset, which fails the task.
    std::function<QCoro::Task<std::optional<StorageGuardMountLease>>(std::string path)> reserve;
    std::function<QCoro::Task<void>(StorageGuardMountLease lease, std::string mountPoint)> activate;
    std::function<QCoro::Task<void>(StorageGuardMountLease lease)> release;
    std::function<QCoro::Task<StorageGuardNativeAttachReply>(int image, std::string name)> attachNativeImage;
    std::function<QCoro::Task<void>(Uuid attachment)> detachNativeImage;

    QCoro::Task<std::optional<StorageGuardMountLease>> guardReserve(std::string path) override {
        // Tested first because calling an empty std::function would throw std::bad_function_call
        // out of this plain function, before any task exists.
        if (!reserve) return unavailable<std::optional<StorageGuardMountLease>>();
        return reserve(std::move(path));
    }
    QCoro::Task<void> guardActivate(StorageGuardMountLease lease, std::string mountPoint) override {
        if (!activate) return unavailable<void>();
        return activate(std::move(lease), std::move(mountPoint));
    }
    QCoro::Task<void> guardRelease(StorageGuardMountLease lease) override {
        if (!release) return unavailable<void>();
        return release(std::move(lease));
    }
    QCoro::Task<StorageGuardNativeAttachReply> guardAttachNativeImage(int image, std::string name) override {
        if (!attachNativeImage) return unavailable<StorageGuardNativeAttachReply>();
        return attachNativeImage(image, std::move(name));
    }
    QCoro::Task<void> guardDetachNativeImage(Uuid attachment) override {
        if (!detachNativeImage) return unavailable<void>();
        return detachNativeImage(attachment);
    }

private:
    // The co_return statements make this a coroutine, so the exception is stored in the task and
    // comes out at the co_await. A plain function with the same throw would fail at the call
    // instead.
    template <class T>
    static QCoro::Task<T> unavailable() {
        throw StorageGuardClientFailure::unavailable;
        // Not reached when run, but a bare co_return fits only a void task, and any other T needs
        // a value, so T must be default constructible.
        if constexpr (std::is_void_v<T>) {
            co_return;
        } else {
            co_return T{};
        }
    }
};

}  // namespace tessarine::testing
