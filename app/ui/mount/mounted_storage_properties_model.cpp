/*
 * Keeps the snapshot, busy flags and error text of the properties window and announces changes
 * through changed(). monitor repeats refresh, which ends in finish once the storage is no longer
 * mounted. The model can be destroyed while a coroutine waits, so each one checks a QPointer
 * before touching members again.
 */
#include "app/ui/mount/mounted_storage_properties_model.h"

#include <QPointer>

#include <chrono>

#include "app/runtime/clock.h"
#include "base/errors/error.h"

namespace tessarine {
namespace {

constexpr std::chrono::seconds kPropertiesRefreshInterval{4};

}  // namespace

// The description is built from volume_, not from the moved parameter; this relies on volume_
// being declared first.
MountedStoragePropertiesModel::MountedStoragePropertiesModel(MountedVolume volume, std::unique_ptr<Hooks> hooks,
                                                             Clock& clock, QObject* parent)
    : QObject(parent),
      volume_(std::move(volume)),
      description_(describeMountedStorage(volume_)),
      hooks_(std::move(hooks)),
      clock_(clock) {}

void MountedStoragePropertiesModel::finish() {
    if (onFinish) onFinish();
}

// Calling finish does not end this loop; a stop request or the model's destruction does.
QCoro::Task<> MountedStoragePropertiesModel::monitor(std::stop_token stop) {
    QPointer<MountedStoragePropertiesModel> self(this);
    while (!stop.stop_requested()) {
        co_await refresh();
        if (!self || stop.stop_requested()) co_return;
        // The sleep starts when the refresh ended.
        co_await clock_.sleep(kPropertiesRefreshInterval, stop);
        if (!self) co_return;
    }
}

QCoro::Task<> MountedStoragePropertiesModel::refresh() {
    if (isRefreshing_) co_return;
    if (!hooks_->isMounted(volume_)) {
        finish();
        co_return;
    }
    isRefreshing_ = true;
    Q_EMIT changed();
    QPointer<MountedStoragePropertiesModel> self(this);
    // The load must not throw: isRefreshing_ is cleared only after it returns, and while set it
    // blocks further refreshes.
    MountedStoragePropertiesSnapshot loaded = co_await hooks_->load(volume_);
    if (!self) co_return;
    isRefreshing_ = false;
    // The storage can go away during the load; the result is then dropped.
    if (hooks_->isMounted(volume_)) {
        snapshot_ = std::move(loaded);
        errorMessage_.reset();
        Q_EMIT changed();
    } else {
        Q_EMIT changed();
        // Last, because the owner may destroy the model in response.
        finish();
    }
}

QCoro::Task<> MountedStoragePropertiesModel::revealSource() {
    QPointer<MountedStoragePropertiesModel> self(this);
    std::optional<std::string> failure;
    try {
        co_await hooks_->revealSource(volume_);
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    if (!self) co_return;
    // A success clears the message of an earlier failure.
    errorMessage_ = std::move(failure);
    Q_EMIT changed();
}

void MountedStoragePropertiesModel::revealVolume() { hooks_->revealVolume(volume_); }

QCoro::Task<> MountedStoragePropertiesModel::forgetSavedPassword() {
    if (!snapshot_.hasSavedPassword) co_return;
    QPointer<MountedStoragePropertiesModel> self(this);
    co_await hooks_->forgetPassword(volume_);
    if (!self) co_return;
    // Changed here so that the window need not wait for the next refresh.
    snapshot_.hasSavedPassword = false;
    errorMessage_.reset();
    Q_EMIT changed();
}

QCoro::Task<> MountedStoragePropertiesModel::eject() {
    if (isEjecting_) co_return;
    isEjecting_ = true;
    Q_EMIT changed();
    QPointer<MountedStoragePropertiesModel> self(this);
    co_await hooks_->eject(volume_);
    if (!self) co_return;
    // Still mounted after the eject flow means that it did not take place, so another attempt is
    // allowed.
    if (hooks_->isMounted(volume_)) {
        isEjecting_ = false;
        Q_EMIT changed();
        co_await refresh();
    } else {
        // Stays ejecting until the window is gone.
        finish();
    }
}

}  // namespace tessarine
