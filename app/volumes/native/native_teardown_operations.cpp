/*
 * Works out which source a session's service mount must show, and runs the mount look-up on the
 * worker pool while the calling coroutine awaits it.
 */
#include "app/volumes/native/native_teardown_operations.h"

#include <utility>

#include "app/runtime/blocking_work.h"

namespace tessarine {

std::optional<std::string> expectedServiceSource(const NativeTeardownSession& session) {
    if (!session.blockTransport) return session.containerURL.path();
    if (!session.transportImage || !*session.transportImage) return std::nullopt;
    return (*session.transportImage)->device;
}

QCoro::Task<std::optional<NativeTVCServiceMount>> findServiceMountOffMain(NativeTeardownOperations& operations,
                                                                          RawServiceMountQuery query) {
    // The query moves into the callable, but the operations are captured by reference and must
    // outlive the awaited task.
    auto find = [&operations, query = std::move(query)] { return operations.findServiceMount(query); };
    QCoro::Task<std::optional<NativeTVCServiceMount>> finding =
        runBlockingWork(WorkPriority::userInitiated, std::move(find));
    co_return co_await std::move(finding);
}

}  // namespace tessarine
