/*
 * Declares the records and modes used for diagnostics of the protection service, with their JSON
 * coders. An unset optional member means that the message did not give the value.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/values/uuid.h"
#include "guard/protocol/status_records.h"

namespace tessarine {

struct StorageGuardDiagnosticStatus {
    StorageGuardStatus status;
    std::optional<Uuid> discardedReplyReceipt;
};

struct StorageGuardCleanupDiagnosticReceipt {
    Uuid instance;
    std::optional<Uuid> receipt;
    bool grantIssued = false;
    bool replyDiscarded = false;
    // Compares the optional receipt as well: an unset one equals only another unset one.
    friend bool operator==(const StorageGuardCleanupDiagnosticReceipt&,
                           const StorageGuardCleanupDiagnosticReceipt&) = default;
};

enum class StorageGuardCleanupDiagnosticMode { replay, replyLoss };
// cleanupDiagnosticMode searches this list, so a mode left out here could be written but not read
// back.
inline constexpr StorageGuardCleanupDiagnosticMode kAllCleanupDiagnosticModes[] = {
    StorageGuardCleanupDiagnosticMode::replay, StorageGuardCleanupDiagnosticMode::replyLoss};
const char* rawValue(StorageGuardCleanupDiagnosticMode mode) noexcept;
std::optional<StorageGuardCleanupDiagnosticMode> cleanupDiagnosticMode(const std::string& raw) noexcept;

// One progress line of the application's self-check runs.
struct StorageGuardSecurityProgress {
    std::string check;
    // Has three states: passed, failed, or unset when the line gives no verdict.
    std::optional<bool> passed;
    std::optional<int64_t> waitingSeconds;
};

// These stay in the records' namespace so that encodeGuardRecord and decodeGuardRecord can find
// them by argument type.
nlohmann::ordered_json encodeJSON(const StorageGuardDiagnosticStatus& record);
void decodeJSON(const nlohmann::json& object, StorageGuardDiagnosticStatus& record);
nlohmann::ordered_json encodeJSON(const StorageGuardCleanupDiagnosticReceipt& record);
void decodeJSON(const nlohmann::json& object, StorageGuardCleanupDiagnosticReceipt& record);
nlohmann::ordered_json encodeJSON(const StorageGuardSecurityProgress& record);
void decodeJSON(const nlohmann::json& object, StorageGuardSecurityProgress& record);

}  // namespace tessarine
