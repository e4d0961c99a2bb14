/*
 * Turns the outcome of a storage protection command into one JSON line and an exit status, and
 * starts the command that leads to it. Status and report records are encoded with status 0;
 * failures, whether returned or thrown, become an object with a single "error" word and status 1
 * or 2. The output functions build a CommandOutput without printing, and the printers that finish
 * a command pass it to printAndEnd. startStorageGuardCommand hands these printers to the services
 * as callbacks, so the process normally ends inside a completion, after the start function has
 * returned.
 */
#include "app/shell/protection_command_output.h"

#include "app/shell/process_end.h"
#include "platform/dispatch/serial_queue.h"

namespace tessarine {
namespace {

// The word "conflict" with status 1, for example, gives the line {"error":"conflict"} and exit
// status 1.
CommandOutput failureDocument(const char* word, int status) {
    nlohmann::ordered_json document{{"error", word}};
    return {encodedLine(document), status};
}

CommandOutput clientFailureOutput(StorageGuardClientFailure failure) {
    switch (failure) {
        case StorageGuardClientFailure::unavailable:
            return failureDocument("unavailable", 1);
        case StorageGuardClientFailure::invalidReply:
            return failureDocument("invalid_reply", 1);
        case StorageGuardClientFailure::authorizationDenied:
            return failureDocument("authorization_denied", 1);
        case StorageGuardClientFailure::conflict:
            return failureDocument("conflict", 1);
        case StorageGuardClientFailure::timedOut:
            return failureDocument("timed_out", 1);
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return failureDocument("unexpected_error", 1);
}

CommandOutput thrownFailureOutput(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so an empty one is answered before
    // the try block.
    if (!error) return failureDocument("unexpected_error", 1);
    try {
        std::rethrow_exception(error);
    } catch (StorageGuardCommandError) {
        return failureDocument("invalid_arguments", 2);
    } catch (StorageGuardClientFailure failure) {
        return clientFailureOutput(failure);
    } catch (...) {
        // Comes last so that the two known error types keep their own word and status; whatever
        // else was thrown ends here instead of leaving the function.
        return failureDocument("unexpected_error", 1);
    }
}

[[noreturn]] void printAndEnd(const CommandOutput& output) {
    // The line may still sit in the output buffer at this point; endProcess flushes it before
    // exiting.
    printLine(output.line);
    endProcess(output.status);
}

}  // namespace

std::string encodedLine(const nlohmann::ordered_json& document) {
    try {
        // dump() throws when a string in the document is not valid UTF-8, which is the case the
        // handler turns into an empty line.
        return document.dump();
    } catch (const nlohmann::json::exception&) {
        return std::string();
    }
}

CommandOutput storageGuardFailureOutput(const StorageGuardCommandFault& fault) {
    if (std::holds_alternative<StorageGuardCommandError>(fault)) return failureDocument("invalid_arguments", 2);
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&fault)) return clientFailureOutput(*failure);
    // The two earlier tests have ruled out the other alternatives, so std::get finds the exception
    // pointer here.
    return thrownFailureOutput(std::get<std::exception_ptr>(fault));
}

CommandOutput storageGuardCommandOutput(const StorageGuardClientResult<StorageGuardStatus>& result) {
    if (auto* status = std::get_if<StorageGuardStatus>(&result)) return {encodedLine(encodeJSON(*status)), 0};
    return clientFailureOutput(std::get<StorageGuardClientFailure>(result));
}

CommandOutput storageGuardSecurityReportOutput(const StorageGuardSecurityResult& result) {
    if (auto* report = std::get_if<StorageGuardSecurityReport>(&result)) return {encodedLine(encodeJSON(*report)), 0};
    return storageGuardFailureOutput(std::get<StorageGuardCommandFault>(result));
}

void printStorageGuardCommandResult(const StorageGuardClientResult<StorageGuardStatus>& result) {
    printAndEnd(storageGuardCommandOutput(result));
}

void printStorageGuardCommandFailure(const StorageGuardCommandFault& fault) {
    printAndEnd(storageGuardFailureOutput(fault));
}

void printStorageGuardSecurityProgress(const StorageGuardSecurityProgress& progress) {
    printLine(encodedLine(encodeJSON(progress)));
}

void printStorageGuardSecurityProgressFlushed(const StorageGuardSecurityProgress& progress) {
    printLineFlushed(encodedLine(encodeJSON(progress)));
}

void printStorageGuardSecurityReport(const StorageGuardSecurityResult& result) {
    printAndEnd(storageGuardSecurityReportOutput(result));
}

void reportInvalidStorageGuardCommand() { printStorageGuardCommandFailure(StorageGuardCommandError::invalidArguments); }

bool startStorageGuardCommand(const StorageGuardCommand& command, StorageGuardCommandServices& services) {
    using Kind = StorageGuardCommand::Kind;
    switch (command.kind) {
        case Kind::invalid: {
            // The report touches nothing of the protection service; its queue
            // lives until the process ends.
            static SerialQueue* const queue = new SerialQueue("com.ombrix.tessarinemount.guard.command");
            // The report is queued and true is returned at once; the process then ends on the
            // queue's thread, not in the caller's.
            queue->async([] { reportInvalidStorageGuardCommand(); });
            return true;
        }
        case Kind::status:
            // No desired value is passed here, whereas setFileProtection passes the one from the
            // command. The callback holds services by reference, so they must outlive the
            // transaction.
            services.startTransaction(std::nullopt, [&services](auto result) {
                const auto* failure = std::get_if<StorageGuardClientFailure>(&result);
                if (failure && *failure == StorageGuardClientFailure::unavailable) {
                    // This has to come before the result is printed, because printing the result
                    // ends the process.
                    if (auto text = services.refusal()) writeStandardError(*text + "\n");
                }
                printStorageGuardCommandResult(result);
            });
            return true;
        case Kind::setFileProtection:
            services.startTransaction(command.enabled, printStorageGuardCommandResult);
            return true;
        case Kind::securityChecks:
            if (!services.hasSelfCheckRunners()) return false;
            services.securityRunner(printStorageGuardSecurityProgress, printStorageGuardSecurityReport);
            return true;
        case Kind::replyLossCheck:
        case Kind::concurrentCheck:
            if (!services.hasSelfCheckRunners()) return false;
            // One runner serves both kinds: concurrentCheck passes true and replyLossCheck passes
            // false.
            services.additionalRunner(command.kind == Kind::concurrentCheck, printStorageGuardSecurityProgress,
                                      printStorageGuardSecurityReport);
            return true;
        case Kind::managedChecks:
            if (!services.hasSelfCheckRunners()) return false;
            // Progress is flushed line by line here; the printer given to the other runners leaves
            // it buffered, so a pipe's reader may see it only at the end.
            services.managedSecurityRunner(command.folder, command.expiry, printStorageGuardSecurityProgressFlushed,
                                           printStorageGuardSecurityReport);
            return true;
    }
    return false;
}

}  // namespace tessarine
