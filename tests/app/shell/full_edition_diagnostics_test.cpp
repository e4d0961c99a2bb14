// The diagnostic modes of the entry linked with the full edition: arguments
// of the wrong shape, and a run against a real protection service, which on
// this system guards neither exFAT creation copies nor file operations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/app/shell/child_process.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/eventually.h"

namespace tessarine {
namespace {

using guard_testing::RunningGuard;
using testing::ChildOptions;
using testing::ChildRun;
using testing::runChild;

// Builds a fresh set of options on each call, so a test can change its own copy, as the headless
// run below does, without touching other runs. The live test passes a mount root of its own where
// it afterwards checks that nothing was made.
ChildOptions diagnosticOptions(const std::string& socket, const std::string& mountRoot = "/media/nobody") {
    ChildOptions options;
    options.environment["TESSARINE_GUARD_SOCKET"] = socket;
    options.environment["TESSARINE_GUARD_EXE"] = std::string(TESSARINE_GUARD_BINARY);
    options.environment["TESSARINE_MOUNT_ROOT"] = mountRoot;
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    return options;
}

TEST(FullEditionDiagnostics, MalformedArgumentsEndInTheModesOwnReport) {
    // Each expected line is compared as text, not as JSON, so the order of keys counts: the last
    // row has "passed" before "error", the others are sorted. The newline that ends the output is
    // added at the comparison.
    struct Row {
        std::vector<std::string> arguments;
        std::string line;
    } rows[] = {
        {{"--diagnose-exfat-copy", "cancel", "tvc"}, R"({"error":"invalid_arguments","passed":false,"schema":1})"},
        {{"--diagnose-exfat-copy-more"}, R"({"error":"invalid_arguments","passed":false,"schema":1})"},
        {{"--diagnose-exfat-cleanup", "replay", "tva", "/tmp"},
         R"({"checks":[],"error":"invalid_arguments","expectedRetention":false,"passed":false,"schema":1})"},
        {{"--diagnose-managed-reply-loss", "/var/tmp/elsewhere"}, R"({"passed":false,"error":"invalid_arguments"})"},
    };
    for (const Row& row : rows) {
        const ChildRun run =
            runChild(TESSARINE_MOUNT_FULL_EXE, row.arguments, diagnosticOptions("/nonexistent/control.sock"));
        EXPECT_EQ(run.standardOutput, row.line + "\n") << row.arguments[0];
        EXPECT_EQ(run.status, 1) << row.arguments[0];
    }
    // Alerts need a screen: without one the diagnostic says so and makes nothing.
    ChildOptions headless = diagnosticOptions("/nonexistent/control.sock");
    // The offscreen platform that diagnosticOptions sets has to go together with the two display
    // variables. Left in place, it would let Qt start without a screen, and the refusal expected
    // below would not be reached.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        headless.environment[name] = std::nullopt;
    const ChildRun run =
        runChild(TESSARINE_MOUNT_FULL_EXE,
                 {"--diagnose-managed-reply-loss", "/var/tmp/TVM-ReplyLoss-Diagnostic.a1-B2c"}, headless);
    // This refusal is a sentence on standard error with nothing on standard output, unlike
    // malformed arguments, which yield a JSON report.
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, "tessarine-mount: --diagnose-managed-reply-loss shows alerts and needs a display\n");
    EXPECT_EQ(run.status, 1);
}

TEST(FullEditionDiagnostics, ALiveServiceThatCannotGuardTheRunEndsItBeforeAnythingIsMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "the protection service runs as root";
    RunningGuard guard(TESSARINE_MOUNT_FULL_EXE);
    ASSERT_TRUE(guard.ready()) << guard.log();
    // The first inventory's readiness reaches the status a moment after the
    // service says it is ready; the reply-loss run compares its status
    // before and after.
    const auto indexReady = [&] {
        // Each poll starts a new child. The search is for the exact text, so output that is empty
        // or lacks the key just counts as not ready yet.
        const ChildRun status =
            runChild(TESSARINE_MOUNT_FULL_EXE, {"--storage-guard-status"}, diagnosticOptions(guard.socket()));
        return status.standardOutput.find("\"directoryIndexReady\":true") != std::string::npos;
    };
    ASSERT_TRUE(testing::eventually(indexReady)) << guard.log();
    const std::string mountRoot = guard.file("mnt");
    const std::string root = mountRoot + "/EXFAT/TVM-ExFAT-Diagnostic.run1";

    for (const char* option : {"--diagnose-exfat-copy", "--diagnose-exfat-cleanup"}) {
        SCOPED_TRACE(option);
        // The two options take different mode words, "cancel" for the copy and "replay" for the
        // cleanup. The conversion to std::string makes this a comparison of text, not of pointers.
        const std::string mode = std::string(option) == "--diagnose-exfat-copy" ? "cancel" : "replay";
        const ChildRun run = runChild(TESSARINE_MOUNT_FULL_EXE, {option, mode, "tvc", root},
                                      diagnosticOptions(guard.socket(), mountRoot));
        EXPECT_EQ(run.status, 1) << run.standardError;
        // With exceptions turned off, unreadable output gives a discarded value that is no object,
        // so the assertion below can print what the child really wrote.
        const nlohmann::json report = nlohmann::json::parse(run.standardOutput, nullptr, false);
        ASSERT_TRUE(report.is_object()) << run.standardOutput;
        EXPECT_EQ(report.value("error", ""), "guard_capability_or_protection_unavailable");
        // One status without a second shows that the run stopped between the two readings.
        EXPECT_TRUE(report.contains("guardBefore"));
        EXPECT_FALSE(report.contains("guardAfter"));
        // nlohmann::json keeps its keys sorted and dumps without spaces, so equality proves the
        // child wrote the same form: {"b":1,"a":2} would come back as {"a":2,"b":1} and fail. The
        // substr drops the final newline, and the object check above ensures the output is not
        // empty.
        EXPECT_EQ(report.dump(), run.standardOutput.substr(0, run.standardOutput.size() - 1)) << "keys sorted";
    }
    // Looks at the parent of the requested folder, so a run that made only the first level would
    // fail too.
    EXPECT_FALSE(std::filesystem::exists(mountRoot + "/EXFAT"));

    const ChildRun replyLoss = runChild(TESSARINE_MOUNT_FULL_EXE,
                                        {"--diagnose-managed-reply-loss", "/var/tmp/TVM-ReplyLoss-Diagnostic.live01"},
                                        diagnosticOptions(guard.socket()));
    EXPECT_EQ(replyLoss.status, 1) << replyLoss.standardError;
    const nlohmann::json report = nlohmann::json::parse(replyLoss.standardOutput, nullptr, false);
    ASSERT_TRUE(report.is_object()) << replyLoss.standardOutput;
    EXPECT_EQ(report.value("failure", ""), "operation_unavailable:0");
    EXPECT_EQ(report.value("boundary", ""), "client_delivery_after_successful_transaction_and_consumed_receipt");
    EXPECT_TRUE(report.contains("guardBefore"));
    // The directory index follows every mount of the machine: another test's
    // mount may have it rebuilt between the two, which the run did not change.
    const auto unchangedPart = [&](const char* key) {
        // Works on a copy, so the report keeps its keys. A missing key becomes null, and because
        // "guardBefore" was checked above, two missing statuses cannot pass as equal.
        nlohmann::json status = report.value(key, nlohmann::json());
        if (status.is_object()) status.erase("readiness"), status.erase("directoryIndexReady");
        return status;
    };
    EXPECT_EQ(unchangedPart("guardBefore"), unchangedPart("guardAfter"));
    EXPECT_FALSE(report.contains("directory"));
    EXPECT_FALSE(std::filesystem::exists("/var/tmp/TVM-ReplyLoss-Diagnostic.live01"));
}

}  // namespace
}  // namespace tessarine
