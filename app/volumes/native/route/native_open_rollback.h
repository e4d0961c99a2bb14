#pragma once

// What a failed native open leaves behind: its session is closed again when
// it is still open (or kept as a mounted volume when that fails too), the
// failure is recorded for diagnostics, and the failure becomes the error the
// user sees or, where the container has no sector capability, a hand-over
// to the file route.

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <string>

#include "app/volumes/native/route/native_session_open.h"

namespace tessarine {

// Rolls a failed open back. Returns for a hand-over to the file route and
// throws the error to report otherwise; either way the base name of the
// request's path is released (kept while a volume has the path) and the
// cancellation-availability callback is told false. `session` is none when
// the failure came before it existed. `request` must outlive the task.
QCoro::Task<> rollBackNativeOpen(VolumeManager& manager, const NativeOpenRequest& request, std::string baseName,
                                 std::shared_ptr<NativeTVCSession<SectorProbeRegistration>> session,
                                 std::exception_ptr failure);

}  // namespace tessarine
