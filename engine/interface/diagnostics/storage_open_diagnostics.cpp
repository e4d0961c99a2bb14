/*
 * Turns the outcome of probes, inspections, image attachments and in-use mark access into single
 * lines of key=value text and sends them to the open log. The recording functions build a line,
 * choose error or info level and pass it to emit. Off the main thread emit writes at once; on the
 * main thread it hands the line to the utility queue, so such a line can appear after later ones
 * from other threads. Two name tables translate stages and presentations to text and back.
 */
#include "engine/interface/diagnostics/storage_open_diagnostics.h"

#include "engine/interface/c/call_frame.h"
#include "engine/interface/c/open_log.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

// Indexed by the enum's numeric value, so the order must match the declaration of Stage, and a new
// stage needs its name at the same position. rawValue does no range check.
constexpr std::string_view kStageNames[] = {"nativeOpen", "filePreflight", "uiFailure", "busyMarkRead",
                                            "busyMarkWrite"};
// Bound to the order of Presentation in the same way.
constexpr std::string_view kPresentationNames[] = {"invalidPassword", "other"};

void writeDiagnosticLine(const std::string& line, bool isError) noexcept {
    // The line goes in as an argument to "%s", so a percent sign in it is printed and not read as
    // a format.
    bridge::openLog(isError ? LogLevel::error : LogLevel::info, "%s", line.c_str());
}

void emitNoThrow(std::string line, bool isError) noexcept { StorageOpenDiagnostics::emit(std::move(line), isError); }

const char* markStage(bool write) { return write ? "busyMarkWrite" : "busyMarkRead"; }

}  // namespace

std::string_view StorageOpenDiagnostics::rawValue(Stage stage) noexcept {
    return kStageNames[static_cast<size_t>(stage)];
}

std::string_view StorageOpenDiagnostics::rawValue(Presentation presentation) noexcept {
    return kPresentationNames[static_cast<size_t>(presentation)];
}

// Needs an exact match, case included: "uiFailure" is found at index 2 and becomes that stage,
// while "uifailure" gives no value.
std::optional<StorageOpenDiagnostics::Stage> StorageOpenDiagnostics::stageFromRawValue(std::string_view text) noexcept {
    for (size_t i = 0; i < std::size(kStageNames); ++i)
        if (kStageNames[i] == text) return static_cast<Stage>(i);
    return std::nullopt;
}

std::optional<StorageOpenDiagnostics::Presentation> StorageOpenDiagnostics::presentationFromRawValue(
    std::string_view text) noexcept {
    for (size_t i = 0; i < std::size(kPresentationNames); ++i)
        if (kPresentationNames[i] == text) return static_cast<Presentation>(i);
    return std::nullopt;
}

void StorageOpenDiagnostics::emit(std::string line, bool isError) noexcept {
    // Off the main thread the line is written before emit returns, so lines from one such thread
    // keep their order.
    if (!MainThread::isCurrent()) return writeDiagnosticLine(line, isError);
    try {
        // The block owns the line because emit returns before it runs. Queueing can throw, and in
        // a noexcept function an escaping exception would end the process, hence the catch.
        utilityQueue().async([line = std::move(line), isError] { writeDiagnosticLine(line, isError); });
    } catch (...) {
        // A lost line never fails its caller.
    }
}

void StorageOpenDiagnostics::recordNTFSInspection(const TVMNTFSInspection& inspection, const Uuid& requestID) {
    // Declared outside the try so that it outlives the string building, the logging and the catch,
    // any of which may change errno.
    bridge::ErrnoKeeper keepErrno;
    try {
        std::string line = "schema=3 request=" + requestID.text() +
                           " stage=ntfs_ro_inspection status=" + std::to_string(inspection.mountStatus) +
                           " ntfs_errno=" + std::to_string(inspection.inspectErrno) +
                           " limited=" + std::to_string(inspection.limited) +
                           " bytes_read=" + std::to_string(inspection.bytesRead) +
                           " read_calls=" + std::to_string(inspection.readCount) +
                           " write_attempts=" + std::to_string(inspection.writeAttempts) +
                           " ntfs_kind=" + std::to_string(inspection.failure.kind) +
                           " detail=" + std::to_string(inspection.failure.detail);
        // Any status but 0 is an error, both the -1 of a failed mount and a journal answer. The
        // limited flag and the write attempts are printed but do not raise the level.
        emitNoThrow(std::move(line), inspection.mountStatus != 0);
    } catch (...) {
        // A lost line never fails its caller.
    }
}

void StorageOpenDiagnostics::imageAttachment(const Uuid& requestID, int32_t status, bool readOnly,
                                             std::optional<int64_t> matchingImages) {
    std::string line = "schema=2 request=" + requestID.text() +
                       " stage=disk_image_attach tool_exit=" + std::to_string(status) +
                       " matching_images=" + (matchingImages ? std::to_string(*matchingImages) : "unavailable") +
                       " writable=" + (readOnly ? "0" : "1");
    // Exactly one matching image is expected. Exit status 0 with a count of 0 or 2 is still logged
    // as an error, but an unknown count alone is not.
    emitNoThrow(std::move(line), status != 0 || (matchingImages && *matchingImages != 1));
}

// The two exact values are tested before the sign because both are positive and would otherwise be
// reported as "container". Only negative answers are logged as errors, so 0xFFFF appears at info
// level.
void StorageOpenDiagnostics::recordProbe(int32_t sdkReturn) {
    const char* detected = sdkReturn == 0x10000  ? "archive"
                           : sdkReturn == 0xFFFF ? "protected_or_unrecognized_header"
                           : sdkReturn < 0       ? "unrecognized"
                                                 : "container";
    emitNoThrow("schema=2 stage=storage_probe sdk_return=" + std::to_string(sdkReturn) + " detected=" + detected,
                sdkReturn < 0);
}

// For calls that failed in the interface layer, so the line carries the result's domain and code
// and marks the engine's answer as not_called. Negative engine answers go through
// recordBusyMarkEngineFailure.
void StorageOpenDiagnostics::recordBusyMarkBridgeFailure(bool write, TVMTVCResult result) {
    emitNoThrow(std::string("schema=2 stage=") + markStage(write) + " original_sdk_return=not_called result_domain=" +
                    std::to_string(result.domain) + " result_code=" + std::to_string(result.code),
                true);
}

void StorageOpenDiagnostics::recordBusyMarkEngineFailure(int32_t sdkReturn, bool write) {
    // Zero and positive answers are not failures and leave no line, so callers can pass every
    // engine answer here.
    if (sdkReturn >= 0) return;
    emitNoThrow(std::string("schema=2 stage=") + markStage(write) + " sdk_return=" + std::to_string(sdkReturn) +
                    " failure_class=busy_metadata_unavailable original_sdk_cause=not_exposed",
                true);
}

// Only builds the text; the caller has to emit it.
std::string StorageOpenDiagnostics::transferFailureLine(std::string_view operation, int32_t sdkReturn,
                                                        int32_t ioErrno) {
    // Limits the operation to known words, so arbitrary caller text stays out of the line: "flush"
    // is written as "other".
    std::string_view word = operation == "read" || operation == "write" ? operation : "other";
    return "stage=fileSDKTransfer operation=" + std::string(word) + " sdk_return=" + std::to_string(sdkReturn) +
           " io_errno=" + std::to_string(ioErrno);
}

}  // namespace tessarine
