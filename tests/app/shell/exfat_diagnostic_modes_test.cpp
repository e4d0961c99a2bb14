// The verdicts of the exFAT copy and clean-up diagnostics over scripted
// service statuses and engine reports, and the shape of their JSON lines.

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <stdexcept>

#include "app/shell/exfat_diagnostic_modes.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

using Report = ExFATCopyDiagnostic::Report;
using CleanupMode = StorageGuardCleanupDiagnosticMode;

// The scripted services report this as their mount root. A request passes its argument check with
// a root below it, while the same folder under "/media/bob" ends as "invalid_arguments".
constexpr const char* kMountRoot = "/media/ada";
constexpr const char* kRoot = "/media/ada/EXFAT/TVM-ExFAT-Diagnostic.run";

// The baseline the rows start from: a row copies it and changes one field, so its verdict comes
// from that field alone. Two calls give the same instance and revision, which the diagnostics take
// as one undisturbed service.
StorageGuardStatus readyStatus() {
    StorageGuardStatus status;
    status.instance = Uuid::parse("6F9619FF-8B86-D011-B42D-00CF4FC964FF").value();
    status.revision = 4;
    status.desiredEnabled = true;
    status.appliedEnabled = true;
    status.backendConnected = status.subscriptionsVerified = status.productionPolicyInstalled = true;
    status.directoryIndexReady = status.openStorageProtectionAlwaysOn = true;
    status.readiness = StorageGuardReadiness::working;
    // Two separate capabilities. The copy table clears the first and the clean-up table clears the
    // second, and either one missing gives "guard_capability_or_protection_unavailable".
    status.exfatCreationOwnershipSupported = status.exfatCleanupDiagnosticsSupported = true;
    return status;
}

// The format is fixed to tvc because kCancelTVC asks for it; a test that needs another format
// changes the report afterwards.
Report copyReport(ExFATCopyDiagnostic::Mode mode, bool passed) {
    Report report;
    report.mode = mode;
    report.format = ExFATCopyDiagnostic::Format::tvc;
    report.passed = passed;
    return report;
}

// What a clean-up run that went as its mode expects gives.
ExFATCleanupExecution cleanupExecution(CleanupMode mode) {
    // The rows take this expected outcome and spoil one value, so each value set here must stay
    // one the verdict accepts for the mode.
    ExFATCleanupExecution execution;
    Report& report = execution.diagnostic;
    report.format = ExFATCopyDiagnostic::Format::tvc;
    report.injected = true;
    report.origin = "posix";
    // POSIX code 5 is EIO, the origin the verdict expects. A report with 28 (ENOSPC) instead is an
    // "unexpected_cleanup_outcome".
    report.originPOSIXCode = 5;
    // The copy has to stop part way: 1 of 3 bytes passes, while 3 of 3 is refused as an unexpected
    // outcome.
    report.bytesCopied = 1;
    report.totalBytes = 3;
    report.cleanupAttempted = true;
    const bool replay = mode == CleanupMode::replay;
    // The modes expect opposite ends. Replay removes the file: passed, clean-up succeeded, no
    // final entry, 0 entries left. Reply loss keeps it: not passed, clean-up not succeeded, the
    // entry present, 1 left. So a report with passed false can still give a passing verdict.
    report.passed = report.cleanupSucceeded = replay;
    report.finalEntryPresent = !replay;
    report.remainingEntries = replay ? 0 : 1;
    // Taken from the code under test, so the fixture follows the words and their order for the
    // mode. The list must not be empty, as the phase is its last word.
    execution.checks = expectedCleanupChecks(mode);
    execution.phase = execution.checks.back();
    execution.expectedLoss = !replay;
    return execution;
}

// Statuses answered in turn; a missing one is a service that cannot be reached.
struct ScriptedDiagnostic final : ExFATDiagnosticServices {
    // The scripted object is itself the services the diagnostics call; this hands it over as the
    // base type.
    ExFATDiagnosticServices& services() { return *this; }
    // Each call uses up one status. An exhausted queue and an empty optional both throw, so a
    // script can make the service unreachable at the first or the second read by how many statuses
    // it leaves.
    StorageGuardStatus readStatus() override {
        if (statuses.empty()) throw std::runtime_error("unreachable");
        auto status = statuses.front();
        statuses.pop_front();
        if (!status) throw std::runtime_error("unreachable");
        return *status;
    }
    // The request's arguments are ignored and the scripted report comes back as it is. That lets a
    // row answer a cancel request with a report of another mode or format.
    Report runCopy(const std::string&, ExFATCopyDiagnostic::Mode, ExFATCopyDiagnostic::Format) override {
        if (engineError) std::rethrow_exception(engineError);
        return report;
    }
    ExFATCleanupExecution runCleanup(const std::string&, CleanupMode, ExFATCopyDiagnostic::Format) override {
        if (engineError) std::rethrow_exception(engineError);
        return execution;
    }
    ScriptedDiagnostic() { mountRoot = kMountRoot; }
    // Off the main thread, as the entry runs the bodies.
    ExFATCopyDiagnosticOutput copy(ExFATDiagnosticRequest request) {
        // get() blocks until the body ends, so the captured references to the request and to this
        // object stay valid, and an exception from the body would reach the test here.
        return std::async(std::launch::async, [&] { return runExFATCopyDiagnostic(request, services()); }).get();
    }
    ExFATCleanupDiagnosticOutput cleanup(ExFATDiagnosticRequest request) {
        return std::async(std::launch::async, [&] { return runExFATCleanupDiagnostic(request, services()); }).get();
    }

    // One status for the read before the engine runs and one for the read after it. They are
    // equal, so an unchanged script sees no change of service.
    std::deque<std::optional<StorageGuardStatus>> statuses{readyStatus(), readyStatus()};
    Report report = copyReport(ExFATCopyDiagnostic::Mode::cancel, true);
    ExFATCleanupExecution execution;
    // Null means the engine returns its report; when set, it is thrown instead of either report.
    std::exception_ptr engineError;
};

// The numbers are the mode and then the format. The passing row shows that 1 and 1 match a report
// of cancel and tvc.
const ExFATDiagnosticRequest kCancelTVC{kRoot, 1, 1};

// Rows with two faults at once pin the order of the verdicts: a changed service comes before a
// wrong report, and a wrong report before a failed one.
TEST(ExFATCopyDiagnostic, Verdicts) {
    const StorageGuardStatus ready = readyStatus();
    StorageGuardStatus restarted = ready;
    // The revision stays 4, so the instance alone must reveal the restart.
    restarted.instance = Uuid::parse("00000000-0000-0000-0000-000000000001").value();
    StorageGuardStatus revised = ready;
    // The same instance with revision 5 instead of 4 counts as a change too.
    revised.revision = 5;
    StorageGuardStatus notReady = ready;
    notReady.exfatCreationOwnershipSupported = false;
    using Failure = ExFATCopyDiagnostic::Failure;
    // The mode is the one requested and the run passed, so the format is the sole mismatch.
    const Report passedTVA = [] {
        Report report = copyReport(ExFATCopyDiagnostic::Mode::cancel, true);
        report.format = ExFATCopyDiagnostic::Format::tva;
        return report;
    }();

    struct Row {
        const char* name;
        std::function<void(ScriptedDiagnostic&)> script;
        // No value means the run is expected to pass.
        std::optional<std::string> error;
        // Whether the run got as far as reading the second status. It stays false when the first
        // check or the engine ends the run, and when the second read itself fails.
        bool statusAfter;
    } rows[] = {
        {"passes", [](ScriptedDiagnostic&) {}, std::nullopt, true},
        {"first status unreachable", [](ScriptedDiagnostic& d) { d.statuses = {}; }, "guard_unavailable", false},
        {"service not ready", [&](ScriptedDiagnostic& d) { d.statuses = {notReady}; },
         "guard_capability_or_protection_unavailable", false},
        {"invalid root",
         [](ScriptedDiagnostic& d) { d.engineError = std::make_exception_ptr(Failure(Failure::Kind::invalidRoot)); },
         "invalid_or_symlink_root", false},
        {"not exFAT",
         [](ScriptedDiagnostic& d) { d.engineError = std::make_exception_ptr(Failure(Failure::Kind::notExFAT)); },
         "root_not_exfat", false},
        {"scope changed",
         [](ScriptedDiagnostic& d) { d.engineError = std::make_exception_ptr(Failure(Failure::Kind::changed)); },
         "scope_changed", false},
        {"other engine error",
         [](ScriptedDiagnostic& d) { d.engineError = std::make_exception_ptr(std::runtime_error("x")); },
         "diagnostic_setup_failed", false},
        {"second status unreachable", [&](ScriptedDiagnostic& d) { d.statuses = {ready}; },
         "guard_postcheck_unavailable", false},
        {"service restarted",
         [&](ScriptedDiagnostic& d) {
             d.statuses = {ready, restarted};
         },
         "guard_changed", true},
        {"service revised",
         [&](ScriptedDiagnostic& d) {
             d.statuses = {ready, revised};
         },
         "guard_changed", true},
        {"other mode", [](ScriptedDiagnostic& d) { d.report.mode = ExFATCopyDiagnostic::Mode::error; },
         "wrong_diagnostic_report", true},
        {"other mode and a restart",
         [&](ScriptedDiagnostic& d) {
             d.report.mode = ExFATCopyDiagnostic::Mode::error;
             d.statuses = {ready, restarted};
         },
         "guard_changed", true},
        {"other format", [&](ScriptedDiagnostic& d) { d.report = passedTVA; }, "wrong_diagnostic_report", true},
        {"not passed", [](ScriptedDiagnostic& d) { d.report.passed = false; }, "injection_or_cleanup_failed", true},
        {"not passed, other format",
         [&](ScriptedDiagnostic& d) {
             // The report is now both of another format and not passed; the mismatch is what gets
             // reported.
             d.report = passedTVA;
             d.report.passed = false;
         },
         "wrong_diagnostic_report", true},
        {"not passed and a restart",
         [&](ScriptedDiagnostic& d) {
             d.report.passed = false;
             d.statuses = {ready, restarted};
         },
         "guard_changed", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, since a run uses up the statuses.
        ScriptedDiagnostic diagnostic;
        row.script(diagnostic);
        const ExFATCopyDiagnosticOutput output = diagnostic.copy(kCancelTVC);
        EXPECT_EQ(output.error, row.error);
        EXPECT_EQ(output.passed, !row.error);
        EXPECT_EQ(output.guardAfter.has_value(), row.statusAfter);
    }
}

TEST(ExFATCleanupDiagnostic, Verdicts) {
    StorageGuardStatus restarted = readyStatus();
    restarted.instance = Uuid::parse("00000000-0000-0000-0000-000000000001").value();
    StorageGuardStatus noCleanup = readyStatus();
    // Creation ownership stays supported, so this refusal comes from the clean-up capability by
    // itself.
    noCleanup.exfatCleanupDiagnosticsSupported = false;
    struct Row {
        const char* name;
        CleanupMode mode;
        std::function<void(ScriptedDiagnostic&)> script;
        std::optional<std::string> error;
    } rows[] = {
        {"replay passes", CleanupMode::replay, [](ScriptedDiagnostic&) {}, std::nullopt},
        {"reply loss passes", CleanupMode::replyLoss, [](ScriptedDiagnostic&) {}, std::nullopt},
        {"no clean-up diagnostics", CleanupMode::replay, [&](ScriptedDiagnostic& d) { d.statuses = {noCleanup}; },
         "guard_capability_or_protection_unavailable"},
        {"restart during the run", CleanupMode::replyLoss,
         [&](ScriptedDiagnostic& d) {
             d.statuses = {readyStatus(), restarted};
         },
         "guard_changed"},
        {"words in another order", CleanupMode::replay,
         [](ScriptedDiagnostic& d) { std::swap(d.execution.checks[1], d.execution.checks[2]); },
         "ipc_diagnostic_incomplete"},
        {"a word missing", CleanupMode::replyLoss, [](ScriptedDiagnostic& d) { d.execution.checks.pop_back(); },
         "ipc_diagnostic_incomplete"},
        {"probe failed", CleanupMode::replay, [](ScriptedDiagnostic& d) { d.execution.failed = true; },
         "ipc_diagnostic_incomplete"},
        {"loss not expected", CleanupMode::replyLoss, [](ScriptedDiagnostic& d) { d.execution.expectedLoss = false; },
         "ipc_diagnostic_incomplete"},
        {"replay leaves the file", CleanupMode::replay,
         [](ScriptedDiagnostic& d) { d.execution.diagnostic.remainingEntries = 1; }, "unexpected_cleanup_outcome"},
        {"reply loss removes the file", CleanupMode::replyLoss,
         [](ScriptedDiagnostic& d) { d.execution.diagnostic.finalEntryPresent = false; }, "unexpected_cleanup_outcome"},
        {"other origin", CleanupMode::replay,
         [](ScriptedDiagnostic& d) { d.execution.diagnostic.originPOSIXCode = 28; }, "unexpected_cleanup_outcome"},
        {"whole file copied", CleanupMode::replay,
         [](ScriptedDiagnostic& d) { d.execution.diagnostic.bytesCopied = d.execution.diagnostic.totalBytes; },
         "unexpected_cleanup_outcome"},
        {"engine error", CleanupMode::replay,
         [](ScriptedDiagnostic& d) { d.engineError = std::make_exception_ptr(std::runtime_error("x")); },
         "diagnostic_setup_failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedDiagnostic diagnostic;
        // Set before the script runs: the script edits this execution, and the order reversed
        // would overwrite its change.
        diagnostic.execution = cleanupExecution(row.mode);
        row.script(diagnostic);
        const ExFATCleanupDiagnosticOutput output = diagnostic.cleanup({kRoot, int(row.mode), 1});
        EXPECT_EQ(output.error, row.error);
        EXPECT_EQ(output.passed, !row.error);
        // The mode is reported for failed runs as well as passing ones.
        EXPECT_EQ(output.mode, row.mode);
        // Retention is claimed when a reply loss run passes. A failed reply loss run leaves it
        // false, as does a replay.
        EXPECT_EQ(output.expectedRetention, !row.error && row.mode == CleanupMode::replyLoss);
    }
}

// jq, which nobody here wrote, says whether the keys are sorted at every level.
void expectSortedKeys(const std::string& line) {
    // The line stands in single quotes for the shell, so it must hold no apostrophe. printf '%s'
    // passes it on without reading its backslashes or percent signs.
    const std::string sorted = testing::run("printf '%s' '" + line + "' | jq -S -c .");
    // jq -c prints compact JSON and ends it with a newline, so the line must be compact as well as
    // sorted: {"b":1,"a":2} would come back as {"a":2,"b":1} and differ.
    EXPECT_EQ(sorted, line + "\n");
}

TEST(ExFATDiagnosticLines, MalformedArgumentsAndSortedKeys) {
    ScriptedDiagnostic diagnostic;
    // An empty request still gives an output with its error set rather than an exception.
    const auto copy = diagnostic.copy({});
    const auto cleanup = diagnostic.cleanup({});
    EXPECT_EQ(diagnosticReportLine([&] { return encodeJSON(copy); }),
              R"({"error":"invalid_arguments","passed":false,"schema":1})");
    // Absent optional values such as the mode leave no key, while the empty checks and the false
    // retention are still written.
    EXPECT_EQ(diagnosticReportLine([&] { return encodeJSON(cleanup); }),
              R"({"checks":[],"error":"invalid_arguments","expectedRetention":false,"passed":false,"schema":1})");
    // A root under another mount root is no root.
    EXPECT_EQ(diagnostic.copy({"/media/bob/EXFAT/TVM-ExFAT-Diagnostic.run", 1, 1}).error, "invalid_arguments");

    ScriptedDiagnostic passing;
    passing.execution = cleanupExecution(CleanupMode::replyLoss);
    // Mode number 1 is reply loss here, matching the execution scripted above; the encoded line
    // must spell it "reply-loss".
    const std::string line = diagnosticReportLine([&] { return encodeJSON(passing.cleanup({kRoot, 1, 1})); });
    EXPECT_NE(line.find(R"("expectedRetention":true)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("mode":"reply-loss")"), std::string::npos) << line;
    expectSortedKeys(line);
    ScriptedDiagnostic copyPassing;
    const std::string copyLine = diagnosticReportLine([&] { return encodeJSON(copyPassing.copy(kCancelTVC)); });
    // A passing run leaves the key out altogether instead of writing null.
    EXPECT_EQ(copyLine.find("\"error\""), std::string::npos) << copyLine;
    expectSortedKeys(copyLine);

    // The encoding is passed as a callable so that diagnosticReportLine can catch what it throws
    // and still give a line. That fallback has "passed" before "error", unlike the sorted lines
    // above.
    EXPECT_EQ(diagnosticReportLine([]() -> nlohmann::json { throw std::runtime_error("x"); }),
              R"({"passed":false,"error":"encoding_failed"})");
}

}  // namespace
}  // namespace tessarine
