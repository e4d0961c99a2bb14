#pragma once

// "--diagnose-managed-reply-loss": one guarded rename of a prepared fixture
// whose success is withheld after the receipt was consumed, shown through
// the real confirmation and failure alerts; the report says whether exactly
// that boundary was reached and the file is where a successful rename puts it.

#include <QCoro/QCoroTask>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_operation_trace.h"
#include "app/protection/storage_guard_reply_loss_scope.h"
#include "guard/protocol/operation_records.h"
#include "guard/protocol/status_records.h"

namespace tessarine {

class AlertPresenter;

inline constexpr const char* kReplyLossBoundary = "client_delivery_after_successful_transaction_and_consumed_receipt";

// What the diagnostic uses of its fixture (StorageGuardReplyLossScope).
class ReplyLossFixture {
public:
    virtual ~ReplyLossFixture() = default;
    virtual const std::string& directoryPath() const = 0;
    virtual const StorageGuardOperationSpec& operation() const = 0;
    virtual StorageGuardReplyLossScope::State state() const = 0;
    // The guarded rename, once; blocking. Throws when its reply is withheld.
    virtual void executeOnce(std::shared_ptr<StorageGuardOperationTrace> trace) = 0;
    // Throws unless `path` is the renamed file and nothing else changed; blocking.
    virtual void verifyNormalResult(const std::string& path) const = 0;
};

// The service, the fixture and the alerts as the diagnostic reaches them.
class ManagedReplyLossServices {
public:
    virtual ~ManagedReplyLossServices() = default;

    virtual AlertPresenter& presenter() = 0;
    // Throws when the service cannot be reached.
    virtual QCoro::Task<StorageGuardStatus> status() = 0;
    // Builds the fixture in the folder; blocking.
    virtual std::unique_ptr<ReplyLossFixture> prepare(const std::string& root) = 0;
    // Whether the service would allow the operation (throws otherwise).
    virtual QCoro::Task<> inspect(StorageGuardOperationSpec spec) = 0;
    // Brings the application to the front before an alert, or nothing.
    virtual void activate() = 0;
};

struct ManagedReplyLossReport {
    bool passed = false;
    std::optional<std::string> failure;
    std::optional<std::string> directory;
    std::optional<StorageGuardReplyLossScope::State> state;
    bool normalResultVerified = false;
    bool warningAcknowledged = false;
    std::optional<std::string> warningTitle;
    std::optional<std::string> warningDetail;
    std::vector<StorageGuardOperationTrace::Sample> samples;
    std::optional<StorageGuardStatus> guardBefore;
    std::optional<StorageGuardStatus> guardAfter;
};

// Runs the diagnostic on the main actor and returns its report.
// `services` outlive the run.
QCoro::Task<ManagedReplyLossReport> runManagedReplyLossDiagnostic(std::string root, ManagedReplyLossServices& services);

// Keys sorted at every level, absent optionals left out.
nlohmann::json encodeJSON(const ManagedReplyLossReport& report);

}  // namespace tessarine
