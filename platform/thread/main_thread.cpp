#include "platform/thread/main_thread.h"

#include <pthread.h>
#include <atomic>

namespace tessarine {
namespace {
std::atomic<bool> registered{false};
std::atomic<pthread_t> mainThread{};
}  // namespace

void MainThread::registerCurrent() noexcept {
    mainThread.store(pthread_self());
    registered.store(true);
}

bool MainThread::isCurrent() noexcept { return registered.load() && pthread_equal(mainThread.load(), pthread_self()); }

void MainThread::unregister() noexcept { registered.store(false); }

}  // namespace tessarine
