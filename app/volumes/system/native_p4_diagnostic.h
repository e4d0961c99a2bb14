#pragma once

// The native lifecycle test harness ("--tvc-lifecycle-p4"): one read-only
// mount of the verified fixture through a volume manager of its own, whose
// record carries the harness's stage injections, so that the run stops,
// fails or waits at the chosen stage for the outside test driver. Main actor.

#include <QCoro/QCoroTask>

#include <memory>
#include <string>

#include "app/volumes/local_mount_attempt.h"
#include "app/volumes/system/native_p4_injections.h"
#include "app/volumes/volume_types.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

// The run's manager as the scenarios use it.
class NativeP4Road {
public:
    virtual ~NativeP4Road() = default;
    virtual QCoro::Task<MountedVolume> mount(LocalMountRequest request) = 0;
    virtual QCoro::Task<void> eject(MountedVolume volume) = 0;  // not forced
};

// The run after its start-up checks: the read-only mount of the fixture,
// never revealed, stopped by the state's cancellation; then the stage's
// scenario. "late-cancel" polls every 0.1 s on steps.clock(): once the hook is
// parked and "deliver-result" exists it cancels the mount and succeeds when
// the mount ends with a CancellationError; after 1200 polls it cancels and
// throws EPROTO. Otherwise: "late-deadline" succeeds when the mount fails
// with ETIMEDOUT; "source-release-reply-loss" ejects twice (the first eject
// failing with ejectFailed after the lost reply) and writes its evidence
// through steps.writeEvidence; a teardown stage ejects once. A mount that
// succeeds where it should not, or an eject that succeeds, gives EPROTO;
// every other error is thrown unchanged.
QCoro::Task<void> driveNativeP4Run(std::shared_ptr<NativeP4HarnessState> state,
                                   std::shared_ptr<NativeP4HarnessSteps> steps, std::shared_ptr<NativeP4Road> road,
                                   std::string password);

// The whole run: the stage and the work folder checked before anything is
// opened, then a manager bound as the shared one is (native route, live
// protection, lifecycle owners enabled) with the harness's nativeCheckpoint,
// and its guardReserve or guardRelease for the stages that act there; the
// block transport when `block` is set. Volumes a run leaves mounted stay
// with their lifecycle owners. The password is wiped.
QCoro::Task<void> runNativeP4Diagnostic(StorageURL root, std::string stage, std::string password, bool block);

}  // namespace tessarine
