#include "app/runtime/blocking_work.h"

namespace tessarine {
namespace {

QThreadPool* makePool(int threads) {
    auto* pool = new QThreadPool();
    pool->setMaxThreadCount(threads);
    return pool;
}

}  // namespace

QThreadPool& blockingWorkPool(WorkPriority priority) {
    // A tool run holds a user-initiated thread for its whole life: room for
    // several at once. The pools live as long as the process.
    static QThreadPool* const userInitiated = makePool(16);
    static QThreadPool* const utility = makePool(4);
    return priority == WorkPriority::utility ? *utility : *userInitiated;
}

}  // namespace tessarine
