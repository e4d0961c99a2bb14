#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>

namespace tessarine {

// Resumes a suspended main-actor coroutine in a later turn of the event loop,
// after what runs now has given the main actor up. Resumptions posted one
// after another run in that order.
inline void resumeInNextTurn(std::coroutine_handle<> coroutine) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [coroutine] { coroutine.resume(); }, Qt::QueuedConnection);
}

// co_await nextTurn(): gives the main actor up for one turn of its event loop.
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) const { resumeInNextTurn(coroutine); }
    void await_resume() const noexcept {}
};

inline NextTurn nextTurn() noexcept { return {}; }

}  // namespace tessarine
