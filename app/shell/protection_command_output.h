#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "app/protection/storage_guard_command_line.h"
#include "app/protection/storage_guard_security_report.h"
#include "guard/protocol/diagnostic_records.h"
#include "guard/protocol/status_records.h"

namespace tessarine {

// One printed line and the exit status that follows it.
struct CommandOutput {
    std::string line;
    int status = 0;
    friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// The failure word and exit status of an error; a thrown StorageGuardClientFailure
// or StorageGuardCommandError counts as that error.
CommandOutput storageGuardFailureOutput(const StorageGuardCommandFault& fault);
CommandOutput storageGuardCommandOutput(const StorageGuardClientResult<StorageGuardStatus>& result);
CommandOutput storageGuardSecurityReportOutput(const StorageGuardSecurityResult& result);
// A record's one-line JSON; an empty line when it cannot be encoded.
std::string encodedLine(const nlohmann::ordered_json& document);

// The printers: each prints one line; those that end the command end the process.
[[noreturn]] void printStorageGuardCommandResult(const StorageGuardClientResult<StorageGuardStatus>& result);
[[noreturn]] void printStorageGuardCommandFailure(const StorageGuardCommandFault& fault);
void printStorageGuardSecurityProgress(const StorageGuardSecurityProgress& progress);
void printStorageGuardSecurityProgressFlushed(const StorageGuardSecurityProgress& progress);
[[noreturn]] void printStorageGuardSecurityReport(const StorageGuardSecurityResult& result);
[[noreturn]] void reportInvalidStorageGuardCommand();

// The client operations and self-test runners a protection command starts.
// Each calls its completion once, on a thread of its own; progress may come
// before it.
class StorageGuardCommandServices {
public:
    using Progress = std::function<void(const StorageGuardSecurityProgress&)>;
    using Completion = std::function<void(StorageGuardSecurityResult)>;

    virtual ~StorageGuardCommandServices() = default;

    virtual void startTransaction(std::optional<bool> desired,
                                  StorageGuardControlTransaction::Completion completion) = 0;
    // Why the service at the socket refused this client, when it is another
    // build's (written on standard error beside an unavailable status), or
    // none. Blocking.
    virtual std::optional<std::string> refusal() = 0;
    // Whether the runners below are built into this executable; those of an
    // executable without them are never called.
    virtual bool hasSelfCheckRunners() const = 0;
    virtual void securityRunner(Progress progress, Completion completion) = 0;
    virtual void additionalRunner(bool concurrent, Progress progress, Completion completion) = 0;
    virtual void managedSecurityRunner(std::string folder, bool expiry, Progress progress, Completion completion) = 0;
};

// Starts what the command asks for. Answers false when the command's runner
// is not built into this executable; otherwise the process ends through the
// printers.
bool startStorageGuardCommand(const StorageGuardCommand& command, StorageGuardCommandServices& services);

}  // namespace tessarine
