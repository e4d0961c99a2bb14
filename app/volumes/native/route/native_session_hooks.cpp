/*
 * Holds two small helpers for native sessions: a stage log line and a close that returns its
 * failure as a value.
 */
#include "app/volumes/native/route/native_session_hooks.h"

#include <utility>

#include "app/volumes/volume_manager.h"

namespace tessarine {

void logNativeSessionStage(VolumeManager& manager, const NativeSessionSnapshot& snapshot) {
    manager.appendLog("native TVC request=" + snapshot.requestID.text() +
                      " stage=" + std::string(nativeTVCSessionPhaseName(snapshot.phase)));
}

QCoro::Task<NativeCloseOutcome> closeNativeSessionKeepingFailure(NativeTVCSession<SectorProbeRegistration>& session) {
    try {
        // The call and the await both sit in the try, so an error from either becomes the outcome.
        QCoro::Task<> closing = session.close(false);
        co_await std::move(closing);
    } catch (...) {
        co_return NativeCloseOutcome{std::current_exception()};
    }
    co_return NativeCloseOutcome{};
}

}  // namespace tessarine
