/*
 * Prepares a container header restore through the C engine calls, then commits or discards it,
 * with the prepared state held in one handle. Construction does the preparing, and commit and
 * discard share run(), which locks the handle and refuses the main thread. A handle still held at
 * destruction is discarded on the utility queue.
 */
#include "engine/session/tvc_header_restore_plan.h"

#include <memory>

#include "base/errors/cancellation_error.h"
#include "engine/interface/open/tvc_sector_open_cancellation.h"
#include "engine/session/engine_calls.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {

namespace {

// Carries a released plan's prepared restore to the utility queue.
struct RestorePlanRetirement {
    TVMTVCHeaderRestore* handle;
    void run() { tvm_tvc_header_restore_discard(&handle); }
};

}  // namespace

TVCHeaderRestorePlan::TVCHeaderRestorePlan(int fileDescriptor, int backupDescriptor,
                                           std::optional<std::span<const uint8_t>> password,
                                           const std::vector<int32_t>& keyFileDescriptors,
                                           const TVCSectorOpenCancellation* cancellation) {
    session::refuseMainThread();
    TVMTVCResult result = withOptionalControl(cancellation, [&](const TVMTVCOpenControl* control) {
        return tvm_tvc_header_restore_prepare(fileDescriptor, backupDescriptor, password ? password->data() : nullptr,
                                              password ? password->size() : 0, keyFileDescriptors.data(),
                                              keyFileDescriptors.size(), control, &handle_);
    });
    // Tested before requireSuccess so that a cancelled prepare surfaces as CancellationError and
    // not as an ordinary failure.
    if (result.domain == 1 && result.code == ECANCELED) throw CancellationError();
    session::requireSuccess(result);
    if (cancellation && cancellation->isCancelled()) {
        // Cancellation can arrive after the prepare has succeeded. The destructor does not run for
        // a constructor that throws, so the handle is discarded here.
        tvm_tvc_header_restore_discard(&handle_);
        throw CancellationError();
    }
}

TVCHeaderRestorePlan::~TVCHeaderRestorePlan() {
    std::lock_guard guard(lock_);
    if (!handle_) return;
    // The closure takes the pointer over from the plan, so the discard can run after the plan is
    // gone.
    auto retirement = std::make_shared<RestorePlanRetirement>(RestorePlanRetirement{std::exchange(handle_, nullptr)});
    utilityQueue().async([retirement] { retirement->run(); });
}

void TVCHeaderRestorePlan::run(TVMTVCResult (*step)(TVMTVCHeaderRestore**)) {
    session::refuseMainThread();
    TVMTVCResult result{};
    {
        std::lock_guard guard(lock_);
        // The step gets the address of the handle, so it can change what isPrepared() reports. The
        // lock keeps a commit and a discard from overlapping.
        result = step(&handle_);
    }
    session::requireSuccess(result);
}

void TVCHeaderRestorePlan::commitAfterValidatedPreview() { run(tvm_tvc_header_restore_commit); }

void TVCHeaderRestorePlan::discard() { run(tvm_tvc_header_restore_discard); }

bool TVCHeaderRestorePlan::isPrepared() const {
    std::lock_guard guard(lock_);
    return handle_ != nullptr;
}

}  // namespace tessarine
