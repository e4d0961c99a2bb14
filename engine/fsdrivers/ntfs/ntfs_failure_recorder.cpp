/*
 * Collects, per thread, what went wrong during one NTFS open. A scope's begin hands out a token,
 * records made meanwhile go into `current`, and the matching end moves them to `last`, from where
 * they can be taken once. Records made outside a scope are dropped.
 */
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"

#include <cerrno>

namespace {

struct RecorderState {
    uint64_t generation = 0;
    uint64_t activeToken = 0;
    TVMNTFSOpenDiagnostic current{};
    TVMNTFSOpenDiagnostic last{};
};

thread_local RecorderState state;

// A record reference keeps its sequence number in the top 16 bits.
constexpr uint64_t kMftRecordNumberMask = 0x0000FFFFFFFFFFFFull;

// Keeps the caller's errno across a recorder call.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

}  // namespace

uint64_t ntfs_failure_scope_begin() {
    ErrnoKeeper keep;
    // A nested begin gets token 0, and ending with 0 does nothing, so the outer scope goes on
    // collecting.
    if (state.activeToken != 0) return 0;
    state.current = {};
    state.last = {};
    // Zero stands for "no scope", so the counter skips it when it wraps.
    if (++state.generation == 0) state.generation = 1;
    state.activeToken = state.generation;
    return state.activeToken;
}

void ntfs_failure_scope_end(uint64_t token, TVMNTFSOpenDiagnostic* out) {
    ErrnoKeeper keep;
    // The output is cleared before the token is checked, so a refused end leaves no stale data in
    // it.
    if (out) *out = {};
    if (token == 0 || token != state.activeToken) return;
    state.last = state.current;
    if (out) *out = state.current;
    state.current = {};
    state.activeToken = 0;
}

void ntfs_failure_clear_last() {
    ErrnoKeeper keep;
    state.last = {};
}

bool ntfs_failure_take_last(TVMNTFSOpenDiagnostic* out) {
    ErrnoKeeper keep;
    if (!out) return false;
    *out = state.last;
    state.last = {};
    // An empty diagnostic is still copied out; the result tells whether it describes a failure.
    return out->present == 1 && out->kind != 0;
}

void ntfs_failure_record(uint32_t kind, uint32_t stage, int32_t error, uint32_t recordKnown, uint64_t mftRecord,
                         uint32_t journalMajor, uint32_t journalMinor) {
    ErrnoKeeper keep;
    if (state.activeToken == 0) return;
    if (kind < kNtfsFailureRead || kind > kNtfsFailureJournal) return;
    if (stage > kNtfsStageJournalUnchecked || error < 0 || recordKnown > 1) return;
    TVMNTFSOpenDiagnostic& record = state.current;
    record.present = 1;
    record.kind = kind;
    record.detail = stage;
    // The kinds add up while the other fields describe the latest record only: a read failure
    // followed by a journal refusal gives bits 2 + 8 = 10 with kind 3.
    record.observedKinds |= 1u << kind;
    record.ntfsErrno = error;
    record.recordKnown = recordKnown;
    record.mftRecord = recordKnown ? (mftRecord & kMftRecordNumberMask) : 0;
    record.journalMajor = journalMajor;
    record.journalMinor = journalMinor;
}
