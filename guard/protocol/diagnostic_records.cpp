/*
 * Codes the diagnostic records as JSON and translates the cleanup modes to and from their words.
 * Unset optional members are left out when writing and read back as unset, while a missing
 * required field makes the decoder throw.
 */
#include "guard/protocol/diagnostic_records.h"

#include "guard/protocol/guard_json.h"

namespace tessarine {

using namespace guardjson;

// Anything but replay gets the second word, so a further mode needs its own branch here, or it
// would share "reply-loss" and read back as replyLoss.
const char* rawValue(StorageGuardCleanupDiagnosticMode mode) noexcept {
    return mode == StorageGuardCleanupDiagnosticMode::replay ? "replay" : "reply-loss";
}

std::optional<StorageGuardCleanupDiagnosticMode> cleanupDiagnosticMode(const std::string& raw) noexcept {
    // Going through rawValue keeps one spelling for both directions. The match is exact: "Replay"
    // or an empty string gives none.
    for (auto mode : kAllCleanupDiagnosticModes)
        if (raw == rawValue(mode)) return mode;
    return std::nullopt;
}

OrderedJson encodeJSON(const StorageGuardDiagnosticStatus& record) {
    OrderedJson object{{"status", encodeJSON(record.status)}};
    if (record.discardedReplyReceipt) object["discardedReplyReceipt"] = record.discardedReplyReceipt->text();
    return object;
}
void decodeJSON(const Json& object, StorageGuardDiagnosticStatus& record) {
    // Decodes straight into the member; the status must be present.
    decodeJSON(objectField(object, "status"), record.status);
    record.discardedReplyReceipt = optionalUuidField(object, "discardedReplyReceipt");
}

OrderedJson encodeJSON(const StorageGuardCleanupDiagnosticReceipt& record) {
    OrderedJson object{{"instance", record.instance.text()}};
    // Added after construction so that an existing receipt stands second, before the two flags.
    if (record.receipt) object["receipt"] = record.receipt->text();
    object["grantIssued"] = record.grantIssued;
    object["replyDiscarded"] = record.replyDiscarded;
    return object;
}
void decodeJSON(const Json& object, StorageGuardCleanupDiagnosticReceipt& record) {
    record.instance = uuidField(object, "instance");
    record.receipt = optionalUuidField(object, "receipt");
    record.grantIssued = flagField(object, "grantIssued");
    record.replyDiscarded = flagField(object, "replyDiscarded");
}

OrderedJson encodeJSON(const StorageGuardSecurityProgress& record) {
    OrderedJson object{{"check", record.check}};
    if (record.passed) object["passed"] = *record.passed;
    if (record.waitingSeconds) object["waitingSeconds"] = *record.waitingSeconds;
    return object;
}
void decodeJSON(const Json& object, StorageGuardSecurityProgress& record) {
    record.check = stringField(object, "check");
    record.passed = optionalFlagField(object, "passed");
    // Absent or null leaves the value unset, which is different from a wait of 0 seconds.
    record.waitingSeconds = optionalIntegerField<int64_t>(object, "waitingSeconds");
}

}  // namespace tessarine
