// Storage opens of the session through the storage API, traced: a begin line,
// the engine call under the engine-wide lock inside an NTFS failure scope, an
// end line with the failure class, and the NTFS failure when one explains it.

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "base/errors/platform_error.h"
#include "engine/container/api/storage_api.h"
#include "engine/fsdrivers/ntfs/ntfs_failure_recorder.h"
#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/engine_lock.h"
#include "engine/interface/c/open_trace.h"
#include "engine/interface/diagnostics/storage_open_diagnostics.h"
#include "engine/interface/sources/storage_stream_backing.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// Both members point at string literals, so the pair is copied freely and owns nothing.
struct FailureClass {
    const char* failureClass;
    const char* reason;
};

// Zero and above are handles, so they count as no failure. A result of -3 gives "filesystem"; -1,
// the value r starts with in tracedOpen, falls through to the unclassified pair.
FailureClass classify(int32_t r) {
    if (r >= 0) return {"none", "none"};
    if (r == -3) return {"filesystem", "filesystem_rejected"};
    if (r == -2) return {"authentication_unconfirmed", "credential_or_protected_header_unresolved"};
    return {"legacy_open_failure_unclassified", "legacy_open_failure_unclassified"};
}

// `call` gets the password as a C string and answers a handle or a negative code. The pointer is
// good only during the call, because the copy behind it is wiped right after. Both ways out past
// the engine call leave errno as the engine set it.
template <typename Call>
int32_t tracedOpen(const char* source, bool readOnly, std::string_view password, Call call) {
    // The engine takes the password as a C string: a U+0000 would cut it.
    if (password.find('\0') != std::string_view::npos) throw PlatformError::posix(EINVAL);
    // One identifier ties together the begin line, the end line and the NTFSOpenFailure.
    Uuid request = randomUuid();
    std::string requestText = request.text();
    {
        bridge::ErrnoKeeper keepErrno;
        StorageOpenDiagnostics::emit("schema=2 request=" + requestText + " stage=fileSDKOpen event=begin source=" +
                                         source + " writable=" + (readOnly ? "0" : "1"),
                                     false);
    }
    uint64_t start = bridge::monotonicNanoseconds();
    // A token of 0 means there is no scope left to close. end() swaps the token for 0 before
    // closing, so the destructor does not close it a second time; after an exception the
    // destructor closes it and drops the record.
    struct FailureScope {
        uint64_t token = ntfs_failure_scope_begin();
        ~FailureScope() {
            if (token != 0) ntfs_failure_scope_end(token, nullptr);
        }
        TVMNTFSOpenDiagnostic end() {
            TVMNTFSOpenDiagnostic record{};
            ntfs_failure_scope_end(std::exchange(token, 0), &record);
            return record;
        }
    } scope;
    // The copy is wiped and the lock released on every way out, an exception
    // from the engine included.
    struct WipedText {
        std::string text;
        ~WipedText() { tvm_tvc_secure_zero(text.data(), text.size()); }
    } copy{std::string(password)};
    int32_t r = -1;
    int engineErrno = 0;
    {
        bridge::EngineLockGuard lock;
        if (!lock.held()) bridge::engineLockFailed();
        r = call(copy.text.c_str());
        // Read before the guard unlocks and before any logging, since both may change errno.
        engineErrno = errno;
    }
    // Wiped here and not just in the destructor, so the plain text is gone before the failure is
    // built and the lines are logged.
    tvm_tvc_secure_zero(copy.text.data(), copy.text.size());
    TVMNTFSOpenDiagnostic record = scope.end();
    // Without this, a later takeNTFSOpenFailure on this thread could report the failure of this
    // open as its own.
    ntfs_failure_clear_last();
    std::optional<NTFSOpenFailure> failure = NTFSOpenFailure::from(record, r, request);
    // Whole milliseconds, rounded down: 2,999,999 ns is logged as 2. The wait for the engine lock
    // is included, because the clock starts before it.
    uint64_t elapsed = (bridge::monotonicNanoseconds() - start) / 1000000;
    FailureClass kind = classify(r);
    std::string cause = failure ? std::string(NTFSOpenFailure::rawValue(failure->reason)) : "not_exposed";
    // A handle is logged as 0, not by its value; a result of -3 appears as sdk_return=-3 with
    // failure_class=filesystem.
    StorageOpenDiagnostics::emit("schema=3 request=" + requestText +
                                     " stage=fileSDKOpen event=end sdk_return=" + std::to_string(r < 0 ? r : 0) +
                                     " failure_class=" + kind.failureClass + " reason=" + kind.reason +
                                     " original_sdk_cause=" + cause + " elapsed_ms=" + std::to_string(elapsed),
                                 r < 0);
    if (failure) {
        StorageOpenDiagnostics::record(StorageOpenDiagnostics::Stage::filePreflight, *failure, std::nullopt);
        // Restored after the logging, so the catcher still sees the engine's errno.
        errno = engineErrno;
        throw *failure;
    }
    errno = engineErrno;
    return r;
}

}  // namespace

int32_t StorageOpenDiagnostics::tracedDescriptorOpen(bool readOnly, int descriptor, std::string_view password,
                                                     bool engineReadOnly) {
    // `readOnly` goes only into the trace line; `engineReadOnly` is what the engine obeys.
    return tracedOpen("descriptor", readOnly, password, [&](const char* text) {
        return storage_apple_open(descriptor, text, engineReadOnly ? 1 : 0, nullptr);
    });
}

int32_t StorageOpenDiagnostics::tracedCallbackOpen(bool readOnly, StreamBackingBox& context, std::string_view password,
                                                   bool engineReadOnly) {
    return tracedOpen("callbacks", readOnly, password, [&](const char* text) {
        return openCallbacksWithGetter(&context, StreamBackingBox::readCallback, StreamBackingBox::writeCallback,
                                       StreamBackingBox::sizeCallback, StreamBackingBox::synchronizeCallback,
                                       StreamBackingBox::truncateCallback, text, engineReadOnly ? 1 : 0, nullptr,
                                       nullptr);
    });
}

std::optional<NTFSOpenFailure> StorageOpenDiagnostics::takeNTFSOpenFailure(int32_t sdkReturn,
                                                                           TVMTVCResult bridgeResult) {
    bridge::ErrnoKeeper keepErrno;
    TVMNTFSOpenDiagnostic last{};
    // The record is taken before the bridge result is looked at, so a failed bridge call does not
    // leave it behind for the next open.
    bool recorded = ntfs_failure_take_last(&last);
    if (!recorded || bridgeResult.domain != 0) return std::nullopt;
    std::optional<NTFSOpenFailure> failure = NTFSOpenFailure::from(last, sdkReturn, std::nullopt);
    if (failure) record(Stage::filePreflight, *failure, std::nullopt);
    return failure;
}

}  // namespace tessarine
