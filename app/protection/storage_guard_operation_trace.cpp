/*
 * Keeps the current stage of one operation and turns stage entries and failures into samples.
 * Entering a stage stores it under the lock and then records it; a failure is recorded against
 * whatever stage is stored. Recording hands the sample to the sink first and writes the log line
 * second, both on the calling thread. The JSON functions carry a stage by its name, through the
 * same table the log uses.
 */
#include "app/protection/storage_guard_operation_trace.h"

#include <array>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_failure_codes.h"
#include "base/values/strict_json.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using Stage = StorageGuardOperationTrace::Stage;

// Indexed by the enum's numeric value in both directions, so the order must match `Stage` entry
// for entry: value 9 is `syscall` and must find "syscall" here.
constexpr std::array<const char*, 14> kStageNames = {
    "selection",
    "resolveTrash",
    "capture",
    "inspect",
    "confirmation",
    "authorization",
    "challenge",
    "prepare",
    "refusalInspection",
    "syscall",
    "verify",
    "finishReceipt",
    "complete",
    "diagnosticCompletionSuppressed",
};

// A trace must not stop the operation it watches: without random bytes the
// identifier stays all zero.
Uuid traceIdentifier() {
    try {
        return randomUuid();
    } catch (const std::exception&) {
        return Uuid();
    }
}

}  // namespace

const char* rawValue(Stage stage) noexcept {
    const auto index = size_t(stage);
    // A value outside the table, possible through a cast, reads as "selection" instead of indexing
    // past the end.
    return index < kStageNames.size() ? kStageNames[index] : "selection";
}

std::optional<Stage> operationTraceStage(std::string_view raw) noexcept {
    for (size_t index = 0; index < kStageNames.size(); ++index)
        if (raw == kStageNames[index]) return Stage(index);
    return std::nullopt;
}

StorageGuardOperationTrace::StorageGuardOperationTrace(Sink sink) : id_(traceIdentifier()), sink_(std::move(sink)) {}

void StorageGuardOperationTrace::enter(Stage stage) {
    {
        // The lock covers only the two fields and is released before recording, because the mutex
        // is not recursive and a sink may ask for `stage()`.
        std::lock_guard hold(lock_);
        stage_ = stage;
        // Set once and never cleared, so it still holds after later stages such as `verify` are
        // entered.
        if (stage == Stage::syscall) attemptedNamespaceChange_ = true;
    }
    record(stage, false, nullptr);
}

// `stage()` takes and releases the lock itself, so the sink runs unlocked here too.
void StorageGuardOperationTrace::fail(const std::exception_ptr& error) { record(stage(), true, error); }

void StorageGuardOperationTrace::record(Stage stage, bool failed, const std::exception_ptr& error) {
    Sample sample{stage, failed, "none", 0};
    // Without an error the sample keeps "none" and 0, even if `failed` is set.
    if (error) {
        auto code = storageGuardFailureCode(error);
        sample.domain = std::move(code.word);
        sample.code = code.code;
    }
    if (sink_) sink_(sample);
    unifiedLog(kGuardControlClientSubsystem, kGuardManagedOperationCategory, LogLevel::notice,
               "Managed action trace=" + id_.text() + " stage=" + rawValue(stage) + " failed=" +
                   (failed ? "true" : "false") + " domain=" + sample.domain + " code=" + std::to_string(sample.code));
}

Stage StorageGuardOperationTrace::stage() const {
    std::lock_guard hold(lock_);
    return stage_;
}

bool StorageGuardOperationTrace::attemptedNamespaceChange() const {
    std::lock_guard hold(lock_);
    return attemptedNamespaceChange_;
}

nlohmann::ordered_json encodeJSON(const StorageGuardOperationTrace::Sample& sample) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["stage"] = rawValue(sample.stage);
    object["failed"] = sample.failed;
    object["domain"] = sample.domain;
    object["code"] = sample.code;
    return object;
}

void decodeJSON(const nlohmann::json& object, StorageGuardOperationTrace::Sample& sample) {
    strictjson::requireObject(object, "sample");
    const auto stage = operationTraceStage(strictjson::stringField(object, "stage"));
    if (!stage) strictjson::fail("stage", "is not a known value");
    // Fields are assigned as they are read, so a throw from a later one leaves `sample` partly
    // overwritten.
    sample.stage = *stage;
    sample.failed = strictjson::flagField(object, "failed");
    sample.domain = strictjson::stringField(object, "domain");
    sample.code = strictjson::integerField<int>(object, "code");
}

}  // namespace tessarine
