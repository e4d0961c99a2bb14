/*
 * Keeps the setup snapshot current, by single refreshes and by a monitor that repeats them until
 * the setup is complete or stopped. Refreshes that overlap share one running check through
 * refreshTask_. Each check carries the epoch it began in, and stop() changes the epoch, so a late
 * result can neither replace the snapshot nor disturb a newer check.
 */
#include "app/settings/storage_setup_model.h"

#include <cerrno>

namespace tessarine {

std::string processName() { return program_invocation_short_name; }

StorageSetupModel::StorageSetupModel(std::shared_ptr<Hooks> hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), epoch_(QUuid::createUuid()) {
    // Gives the checklist a name to show before the first load has answered.
    snapshot_.applicationName = processName();
}

StorageSetupModel::~StorageSetupModel() {
    refreshStop_.request_stop();
    if (monitorStop_) monitorStop_->request_stop();
}

QCoro::Task<> StorageSetupModel::refresh() { return refreshOf(TaskOwner(this)); }

QCoro::Task<> StorageSetupModel::refreshOf(TaskOwner<StorageSetupModel> self) {
    if (self->refreshTask_) {
        // The local copy keeps the shared task usable while this caller waits, even if stop() or
        // the check resets the member.
        const SharedTask<void> running = *self->refreshTask_;
        co_await running;
        co_return;
    }
    // A stop source cannot be rearmed, so each check needs a new one; the old one may already be
    // stopped.
    self->refreshStop_ = std::stop_source();
    self->setChecking(true);
    const SharedTask<void> started(check(self, self->epoch_, self->refreshStop_.get_token()));
    // A load that answers at once has ended, and cleared its own books, already.
    if (!started.isFinished()) self->refreshTask_ = started;
    co_await started;
}

QCoro::Task<> StorageSetupModel::check(TaskOwner<StorageSetupModel> self, QUuid epoch, std::stop_token cancelled) {
    // The frame keeps its own hold: the model may go while the load runs.
    const std::shared_ptr<Hooks> hooks = self->hooks_;
    std::optional<StorageSetupSnapshot> snapshot;
    try {
        snapshot = co_await hooks->load();
    } catch (...) {
    }
    // Leaves the members alone when outdated. If stop() and a new refresh() came during the load,
    // refreshTask_ and the checking flag now belong to the newer check. The alive() test must come
    // before the epoch is read through self.
    if (cancelled.stop_requested() || !self.alive() || self->epoch_ != epoch) co_return;
    if (snapshot) self->setSnapshot(*snapshot);
    self->setChecking(false);
    self->refreshTask_.reset();
    if (snapshot && snapshot->isComplete() && self->onReady) {
        // Calls a copy, so a handler that replaces onReady does not destroy the function being
        // run. It comes last, when the refresh is already closed and the handler may start
        // another.
        const auto ready = self->onReady;
        ready();
    }
}

void StorageSetupModel::startMonitoring() {
    // The source stays set after the monitor ends by itself, so another call does nothing until
    // stop() clears it.
    if (monitorStop_) return;
    hooks_->prepare();
    monitorStop_.emplace();
    startOwnedTask(
        this, [stop = monitorStop_->get_token()](TaskOwner<StorageSetupModel> self) { return monitor(self, stop); });
}

QCoro::Task<> StorageSetupModel::monitor(TaskOwner<StorageSetupModel> self, std::stop_token stop) {
    while (!stop.stop_requested() && self.alive()) {
        co_await refreshOf(self);
        // The destructor requests this stop, so testing it first avoids reading the snapshot of a
        // model that is gone.
        if (stop.stop_requested() || self->snapshot_.isComplete()) co_return;
        const std::shared_ptr<Hooks> hooks = self->hooks_;
        try {
            co_await hooks->pause(stop);
        } catch (...) {
            co_return;
        }
    }
}

void StorageSetupModel::stop() {
    // The new epoch disowns a running check, which will then not clear refreshTask_ or the flag;
    // that is why both are reset here.
    epoch_ = QUuid::createUuid();
    if (monitorStop_) monitorStop_->request_stop();
    monitorStop_.reset();
    refreshStop_.request_stop();
    refreshTask_.reset();
    setChecking(false);
}

void StorageSetupModel::setSnapshot(StorageSetupSnapshot snapshot) {
    if (snapshot_ == snapshot) return;
    snapshot_ = std::move(snapshot);
    Q_EMIT snapshotChanged();
}

void StorageSetupModel::setChecking(bool checking) {
    if (isChecking_ == checking) return;
    isChecking_ = checking;
    Q_EMIT isCheckingChanged();
}

}  // namespace tessarine
