#include "engine/interface/c/open_trace.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>

#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_log.h"

namespace tessarine::bridge {
namespace {

std::atomic<uint64_t> traceCounter{1};

OpenTrace freshTrace() noexcept {
    OpenTrace trace;
    trace.evidence.startNanoseconds = trace.evidence.lastProgressNanoseconds = monotonicNanoseconds();
    return trace;
}

thread_local OpenTrace threadTrace = freshTrace();

bool isUuidText(const char* text) noexcept {
    for (int i = 0; i < 36; ++i) {
        char c = text[i];
        if (c == '\0') return false;
        bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return text[36] == '\0';
}

bool selectedFactorStage(const char* stage) noexcept {
    return std::strcmp(stage, "key_file_capture") == 0 || std::strcmp(stage, "private_key_capture") == 0 ||
           std::strcmp(stage, "backup_capture") == 0;
}

const char* engineOpenFailureClass(TVMTVCResult result, const OpenEvidence& evidence) noexcept {
    switch (result.code) {
        case 13:
            return "sdk_reported_unsupported_profile";
        case 15:
            return "sdk_reported_container_damage";
        case 18:
            return "sdk_io_failure";
        case 19:
            return "allocation_failed";
        case 21:
            return "cancelled";
        default:
            break;
    }
    if (evidence.passwordAccepted) return "post_authentication_failure";
    if (evidence.profileUnavailable) return "declared_profile_unavailable";
    if (evidence.headerValidityRejected) return "sdk_header_validity_rejected";
    if (result.code == 14) return "credential_or_protected_header_unresolved";
    return tvm_tvc_diagnostic_failure_class(result);
}

void recordOpenEnd(TVMTVCResult result, const OpenTrace& trace) noexcept {
    if (!failed(result)) return;
    const char* reason = openFailureClass(result, trace);
    bool accepted = trace.evidence.passwordAccepted != 0;
    bool unresolved = std::strcmp(reason, "credential_or_protected_header_unresolved") == 0;
    openLog(LogLevel::error,
            "schema=2 request=%s trace=%llu stage=rejection_evidence reason=%s wrong_password=%s missing_factor=%s "
            "remaining_causes=%s candidate_visits=%llu",
            trace.request, static_cast<unsigned long long>(trace.number), reason,
            accepted ? "excluded_for_accepted_material" : "not_proven_wrong",
            accepted ? "not_the_authentication_failure" : "not_proven",
            unresolved ? "password,missing_or_wrong_factor,protected_bytes_damage,profile_implementation,"
                         "unrecognized_format"
                       : "see_stage_and_reported_evidence",
            static_cast<unsigned long long>(trace.evidence.candidateVisits));
}

}  // namespace

uint64_t monotonicNanoseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

OpenTrace& currentOpenTrace() noexcept { return threadTrace; }

void requestTextOf(const TVMTVCOpenControl* control, char (&out)[37]) noexcept {
    if (control && control->diagnosticID && isUuidText(control->diagnosticID))
        std::memcpy(out, control->diagnosticID, 37);
    else
        std::memcpy(out, "unavailable", 12);
}

const char* openFailureClass(TVMTVCResult result, const OpenTrace& trace) noexcept {
    if (result.domain == 0) return "none";
    if (result == posixResult(ECANCELED)) return "cancelled";
    if (result == posixResult(ENOMEM)) return "allocation_failed";
    if (selectedFactorStage(trace.stage)) return "selected_factor_input_failure";
    if (result.domain == 2) return engineOpenFailureClass(result, trace.evidence);
    return tvm_tvc_diagnostic_failure_class(result);
}

InstrumentedCall::InstrumentedCall(const char* step, const TVMTVCOpenControl* control) noexcept
    : step_(step), saved_(threadTrace) {
    ErrnoKeeper keepErrno;
    OpenTrace& trace = threadTrace;
    trace = freshTrace();
    trace.number = traceCounter.fetch_add(1);
    requestTextOf(control, trace.request);
    openLog(LogLevel::info, "schema=2 request=%s trace=%llu stage=%s event=begin", trace.request,
            static_cast<unsigned long long>(trace.number), step_);
}

InstrumentedCall::~InstrumentedCall() { threadTrace = saved_; }

TVMTVCResult InstrumentedCall::finish(TVMTVCResult result) noexcept {
    ErrnoKeeper keepErrno;
    const OpenTrace& trace = threadTrace;
    recordOpenEnd(result, trace);
    uint64_t now = monotonicNanoseconds();
    uint64_t start = trace.evidence.startNanoseconds;
    auto elapsed = static_cast<unsigned long long>(now > start ? (now - start) / 1000000 : 0);
    auto number = static_cast<unsigned long long>(trace.number);
    if (failed(result))
        openLog(LogLevel::error,
                "schema=2 request=%s trace=%llu stage=%s event=end step=%s result_domain=%d result_code=%d "
                "failure_class=%s elapsed_ms=%llu",
                trace.request, number, trace.stage, step_, result.domain, result.code,
                tvm_tvc_diagnostic_failure_class(result), elapsed);
    else
        openLog(LogLevel::info,
                "schema=2 request=%s trace=%llu stage=%s event=end step=%s result_domain=0 result_code=0 "
                "failure_class=none elapsed_ms=%llu",
                trace.request, number, trace.stage, step_, elapsed);
    return result;
}

}  // namespace tessarine::bridge
