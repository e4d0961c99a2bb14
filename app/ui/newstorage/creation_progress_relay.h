#pragma once

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

namespace tessarine {

// Carries an engine's progress fractions from any thread to the main actor.
// The engine may report per sector; at most one main-actor update is pending
// at a time and it applies the newest fraction, so the bar shows the same
// values without flooding the event loop.
class CreationProgressRelay {
public:
    // `apply` runs on the main actor while `context` lives.
    CreationProgressRelay(QObject* context, std::function<void(double)> apply);

    // Any thread. Fractions are not negative.
    void report(double fraction) const;

    // Main actor, once the reporting work has returned (no report can follow):
    // applies the newest fraction now, and an update still posted applies
    // nothing. A report's fast path has no store-load barrier, so the update
    // posted last may miss a report racing with it; only here, after the
    // work's completion ordered every report before this call, is the last
    // fraction sure to be seen.
    void finish() const;

private:
    struct State {
        QPointer<QObject> context;
        std::function<void(double)> apply;
        // Below 0 until the first report.
        std::atomic<double> latest{-1};
        std::atomic<bool> pending{false};
        // Main actor only.
        bool finished = false;
    };
    static void deliver(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace tessarine
