// The managed reply-loss diagnostic as a process: the real fixture, made by
// an unprivileged user in its folder under /var/tmp, renamed once through
// the real control server, runtime and event rules; the scripted presenter
// answers its confirmation and its warning. The line it prints and its exit
// status are the mode's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/application/reply_loss_diagnostic_mode.h"
#include "app/ui/shell/live_managed_reply_loss_services.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/unprivileged_operation_client.h"
#include "tests/support/scripted_alert_presenter.h"
#include "tests/support/shell_command.h"

namespace tessarine {
namespace {

constexpr const char* kReplyLossProcessRoot = "TESSARINE_TEST_REPLY_LOSS_PROCESS_ROOT";

// The service switched on for the user 65534, whose diagnostic runs in the
// folder the parent made.
class ManagedReplyLossProcessChild : public guard_testing::UnprivilegedOperationClient {
protected:
    void SetUp() override {
        if (!std::getenv(kReplyLossProcessRoot)) GTEST_SKIP() << "runs as the child of ManagedReplyLossProcess";
        UnprivilegedOperationClient::SetUp();
    }
    void whileRoot() override {
        auto channel = connect();
        const auto status = server->currentStatus();
        ASSERT_EQ(resultOf(change(*channel, status, challenge(*channel).nonce, true)),
                  StorageGuardControlResult::saved);
        ASSERT_TRUE(testing::eventually([this] { return server->currentStatus().appliedEnabled == true; }));
    }
};

TEST_F(ManagedReplyLossProcessChild, RunsTheDiagnosticAndEnds) {
    testing::ScriptedAlertPresenter presenter;
    presenter.responses = {kAlertFirstButtonResponse, kAlertFirstButtonResponse};
    LiveManagedReplyLossServices services(presenter, endpoint);
    const ManagedReplyLossReport report =
        QCoro::waitFor(runManagedReplyLossDiagnostic(std::getenv(kReplyLossProcessRoot), services));
    // The mode ends the process: what the test made is undone first.
    TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(folder.path(), ignored);
    endManagedReplyLossDiagnostic(report);
}

// A diagnostic folder of the user 65534, removed with everything in it.
class ReplyLossProcessFolder {
public:
    ReplyLossProcessFolder()
        : path_("/var/tmp/TVM-ReplyLoss-Diagnostic." + randomUuid().text().substr(0, 8) + "-process") {
        EXPECT_EQ(::mkdir(path_.c_str(), 0700), 0);
        EXPECT_EQ(::chown(path_.c_str(), guard_testing::kUnprivilegedUid, guard_testing::kUnprivilegedUid), 0);
    }
    ~ReplyLossProcessFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string lastLineOf(const std::string& output) {
    const size_t end = output.ends_with("\n") ? output.size() - 1 : output.size();
    const size_t start = output.rfind('\n', end == 0 ? 0 : end - 1);
    return output.substr(start == std::string::npos ? 0 : start + 1,
                         end - (start == std::string::npos ? 0 : start + 1));
}

TEST(ManagedReplyLossProcess, APassingRunPrintsItsSortedReportAndExitsZero) {
    if (::geteuid() != 0) GTEST_SKIP() << "the control server starts as root only";
    ReplyLossProcessFolder root;
    const auto run = guard_testing::runOwnTestAs(0, "ManagedReplyLossProcessChild.RunsTheDiagnosticAndEnds",
                                                 {std::string(kReplyLossProcessRoot) + "=" + root.path()});
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string line = lastLineOf(run.output);
    const nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.output;

    // jq, which nobody here wrote, says whether the keys are sorted at every level.
    const std::string printed = root.path() + ".line";
    std::ofstream(printed) << line;
    EXPECT_EQ(testing::run("jq -S -c . " + printed), line + "\n");
    std::filesystem::remove(printed);

    EXPECT_EQ(report.value("passed", false), true) << line;
    EXPECT_EQ(report.value("schema", 0), 1);
    EXPECT_EQ(report.value("boundary", ""), "client_delivery_after_successful_transaction_and_consumed_receipt");
    EXPECT_FALSE(report.contains("failure")) << line;
    EXPECT_EQ(report.value("normalResultVerified", false), true);
    EXPECT_EQ(report.value("warningAcknowledged", false), true);
    EXPECT_TRUE(report.value("directory", "").starts_with(root.path() + "/")) << "the job folder is in the one given";
    EXPECT_EQ(
        report.value("state", nlohmann::json()),
        nlohmann::json::parse(R"({"completionSuppressed":true,"executionCalls":1,"normalTransactionSucceeded":true})"));
    EXPECT_EQ(report.value("warningTitle", ""), "Storage file operation could not be verified");
    int syscalls = 0, suppressed = 0;
    for (const auto& sample : report.value("samples", nlohmann::json::array())) {
        if (sample.value("failed", true)) continue;
        syscalls += sample.value("stage", "") == "syscall";
        suppressed += sample.value("stage", "") == "diagnosticCompletionSuppressed";
    }
    EXPECT_EQ(syscalls, 1);
    EXPECT_EQ(suppressed, 1);
    EXPECT_TRUE(report.contains("guardBefore"));
    EXPECT_EQ(report.value("guardBefore", nlohmann::json()), report.value("guardAfter", nlohmann::json()));
}

}  // namespace
}  // namespace tessarine
