#pragma once

// Where a run of the native lifecycle test harness stops, waits or fails at
// its stage: replacements of the volume manager's nativeCheckpoint (always),
// guardReserve ("source-reserved") and guardRelease
// ("source-release-reply-loss"), over one state per run that the harness
// shares with them. Main actor only.

#include <QCoro/QCoroTask>

#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/runtime/clock.h"
#include "app/volumes/system/native_p4_harness_steps.h"
#include "base/values/uuid.h"
#include "engine/interface/policy/storage_url.h"
#include "guard/protocol/control_records.h"
#include "registry/hand_over_records.h"

namespace tessarine {

struct NativeP4RequestOrder {
    bool operator()(const Uuid& a, const Uuid& b) const noexcept { return a.bytes() < b.bytes(); }
};

struct NativeP4HarnessState {
    // Sets checkpointTarget ("service-mounted" for "late-cancel" and
    // "late-deadline", else the stage) and deliverURL (root + "deliver-result").
    NativeP4HarnessState(std::string stage, StorageURL root, StorageURL fixtureURL);

    std::string stage;
    StorageURL fixtureURL;  // the only source the run may mount
    StorageURL root;        // the work folder
    std::string checkpointTarget;
    StorageURL deliverURL;  // the driver's signal; only its existence counts
    // Read at "registered" and "transport-attached", for later evidence.
    std::map<Uuid, SectorProbeRegistration, NativeP4RequestOrder> registrations;
    std::map<Uuid, SectorProbeBlockBinding, NativeP4RequestOrder> transportBindings;
    // "late-cancel": the hook parked at its target, until the harness takes
    // and resumes it (once).
    std::optional<std::coroutine_handle<>> parkedCheckpoint;
    bool replyLossFired = false;
    bool mountFinished = false;  // "late-cancel": the mount task has ended
    // The run's cancellation: requested when the harness cancels its mount,
    // it ends a waiting hook with a CancellationError.
    std::stop_source cancellation;
};

// The nativeCheckpoint replacement. At every label it first keeps the
// registration read at "registered" and the transport receipt read at
// "transport-attached" (a read error is thrown). At checkpointTarget it
// writes the stage evidence and then: "late-cancel" parks until resumed and
// returns; "late-deadline" polls deliverURL every 0.1 s and throws ETIMEDOUT
// once it exists, EPROTO after 1200 polls; any other stage waits 180 s and
// throws ETIMEDOUT. A cancelled wait throws CancellationError.
QCoro::Task<void> nativeP4CheckpointHook(std::shared_ptr<NativeP4HarnessState> state,
                                         std::shared_ptr<NativeP4HarnessSteps> steps, std::string label,
                                         Uuid requestID);

// The guardReserve replacement: ESTALE for any path but the fixture's
// (nothing is reserved or written), the live reservation (its error as it
// stands, ESTALE for no lease), the evidence with the lease, then a 180 s
// wait that ends with ETIMEDOUT. It never returns a lease: the lease stays
// reserved.
QCoro::Task<std::optional<StorageGuardMountLease>> nativeP4GuardReserve(std::shared_ptr<NativeP4HarnessState> state,
                                                                        std::shared_ptr<NativeP4HarnessSteps> steps,
                                                                        std::string path);

// The guardRelease replacement: the live release (its error as it stands);
// the first that succeeds in the run is reported as a lost reply (ETIMEDOUT),
// later ones return.
QCoro::Task<void> nativeP4ReplyLossGuardRelease(std::shared_ptr<NativeP4HarnessState> state,
                                                std::shared_ptr<NativeP4HarnessSteps> steps,
                                                StorageGuardMountLease lease);

}  // namespace tessarine
