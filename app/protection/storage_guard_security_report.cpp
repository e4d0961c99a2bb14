/*
 * Turns a finished self-check report into JSON, check names first, then the status through its own
 * encoder.
 */
#include "app/protection/storage_guard_security_report.h"

namespace tessarine {

nlohmann::ordered_json encodeJSON(const StorageGuardSecurityReport& report) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["passedChecks"] = report.passedChecks;
    object["status"] = encodeJSON(report.status);
    return object;
}

}  // namespace tessarine
