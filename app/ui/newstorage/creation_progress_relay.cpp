#include "app/ui/newstorage/creation_progress_relay.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tessarine {

CreationProgressRelay::CreationProgressRelay(QObject* context, std::function<void(double)> apply)
    : state_(std::make_shared<State>()) {
    state_->context = context;
    state_->apply = std::move(apply);
}

void CreationProgressRelay::report(double fraction) const {
    state_->latest.store(fraction, std::memory_order_relaxed);
    // The common case, an update already on its way, costs one plain load.
    if (state_->pending.load(std::memory_order_relaxed)) return;
    if (state_->pending.exchange(true, std::memory_order_acq_rel)) return;
    // Posted to the application, which outlives every context; the context
    // itself is looked at only on the main actor.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [state = state_] { deliver(state); }, Qt::QueuedConnection);
}

void CreationProgressRelay::finish() const {
    if (state_->finished) return;
    state_->finished = true;
    const double latest = state_->latest.load(std::memory_order_acquire);
    if (latest >= 0 && !state_->context.isNull()) state_->apply(latest);
}

void CreationProgressRelay::deliver(const std::shared_ptr<State>& state) {
    // Cleared before the read: a report after this point schedules the next update.
    state->pending.exchange(false, std::memory_order_acq_rel);
    if (state->finished || state->context.isNull()) return;
    state->apply(state->latest.load(std::memory_order_acquire));
}

}  // namespace tessarine
