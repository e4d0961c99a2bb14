#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/values/uuid.h"

namespace tessarine {

inline constexpr const char* kGuardManagedOperationCategory = "guard-managed-operation";

// The stages one guarded file operation passes through, and one sample for
// every stage entered and every failure: to the creator's sink, then to the
// log under the trace's identifier. Shared between the window, the
// operation's transaction and the reply-loss self-test.
class StorageGuardOperationTrace {
public:
    // In the order an operation reaches them.
    enum class Stage {
        selection,
        resolveTrash,
        capture,
        inspect,
        confirmation,
        authorization,
        challenge,
        prepare,
        refusalInspection,
        syscall,
        verify,
        finishReceipt,
        complete,
        diagnosticCompletionSuppressed,
    };

    struct Sample {
        Stage stage = Stage::selection;
        bool failed = false;
        // "none" and 0 for a stage entered; the error's word and code for a failure.
        std::string domain = "none";
        int code = 0;
        friend bool operator==(const Sample&, const Sample&) = default;
    };
    using Sink = std::function<void(const Sample&)>;

    explicit StorageGuardOperationTrace(Sink sink = nullptr);

    // Records the stage as reached; `syscall` also marks that the file
    // system may have been changed from now on.
    void enter(Stage stage);
    // Records a failure at the stage in force.
    void fail(const std::exception_ptr& error);
    // One sample; the stage in force is not changed.
    void record(Stage stage, bool failed, const std::exception_ptr& error);

    Stage stage() const;
    bool attemptedNamespaceChange() const;
    const Uuid& id() const noexcept { return id_; }

private:
    mutable std::mutex lock_;
    Stage stage_ = Stage::selection;
    bool attemptedNamespaceChange_ = false;
    Uuid id_;
    Sink sink_;
};

const char* rawValue(StorageGuardOperationTrace::Stage stage) noexcept;
std::optional<StorageGuardOperationTrace::Stage> operationTraceStage(std::string_view raw) noexcept;

// Keys "stage", "failed", "domain", "code" in that order; decoding throws
// RecordDecodingError for a stage that names none and ignores other keys.
nlohmann::ordered_json encodeJSON(const StorageGuardOperationTrace::Sample& sample);
void decodeJSON(const nlohmann::json& object, StorageGuardOperationTrace::Sample& sample);

}  // namespace tessarine
