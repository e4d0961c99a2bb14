#pragma once

// What a self-check run ends with: its report, or the error that stopped it.

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <variant>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "guard/protocol/status_records.h"

namespace tessarine {

// The error of a protection command line that does not have a command's shape.
enum class StorageGuardCommandError { invalidArguments };

// What a self-test run ends with.
struct StorageGuardSecurityReport {
    std::vector<std::string> passedChecks;
    StorageGuardStatus status;
};
nlohmann::ordered_json encodeJSON(const StorageGuardSecurityReport& report);

// Any error that may end a protection command: the two named kinds, or any
// other (thrown) error.
using StorageGuardCommandFault = std::variant<StorageGuardCommandError, StorageGuardClientFailure, std::exception_ptr>;

using StorageGuardSecurityResult = std::variant<StorageGuardSecurityReport, StorageGuardCommandFault>;

}  // namespace tessarine
