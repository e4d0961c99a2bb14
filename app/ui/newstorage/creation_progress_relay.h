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

    // Any thread.
    void report(double fraction) const;

private:
    struct State {
        QPointer<QObject> context;
        std::function<void(double)> apply;
        std::atomic<double> latest{0};
        std::atomic<bool> pending{false};
    };
    static void deliver(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace tessarine
