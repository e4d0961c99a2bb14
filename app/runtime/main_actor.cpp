/*
 * Ties the process's main thread to the thread that owns the Qt application object, and refuses to
 * register when that object is missing or belongs to another thread.
 */
#include "app/runtime/main_actor.h"

#include <QCoreApplication>
#include <QThread>
#include <stdexcept>

#include "platform/thread/main_thread.h"

namespace tessarine {

void registerMainActor() {
    auto* application = QCoreApplication::instance();
    if (!application || application->thread() != QThread::currentThread()) {
        throw std::logic_error("the main actor is the thread of the QCoreApplication");
    }
    MainThread::registerCurrent();
}

bool isOnMainActor() noexcept { return MainThread::isCurrent(); }

}  // namespace tessarine
