// The managed-operation self-check from end to end: the application's
// runner, as an unprivileged process inside an audit session, against the
// real control server and runtime, its probe passing the real event rules
// through the simulated source. The service's clock starts at the real
// uptime and the runner's waits move it, so that permits lapse at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/protection/live_managed_check_services.h"
#include "app/protection/storage_guard_managed_security_runner.h"
#include "tests/guard/control/unprivileged_operation_client.h"
#include "tests/support/fake_monotonic_clock.h"

namespace tessarine::guard_testing {
namespace {

constexpr const char* kManagedCheckChild = "TESSARINE_TEST_MANAGED_CHECK_CHILD";

class ManagedSelfCheckChild : public UnprivilegedOperationClient {
protected:
    ManagedSelfCheckChild() {
        clock = std::make_shared<FakeMonotonicClock>(MonotonicClock::system()->now());
        // The live token rule, audit session and all; approvals by anyone.
        authority.peerMatches = StorageGuardAuthority::live().peerMatches;
    }
    void SetUp() override {
        if (!std::getenv(kManagedCheckChild)) GTEST_SKIP() << "runs as the child of ManagedSelfCheck";
        UnprivilegedOperationClient::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Approvals dated on the service's clock: a form without the right, or with it.
        endpoint.acquireRight = [this](bool interactive, const std::string& right) {
            return std::make_unique<StorageGuardAuthorizationLease>(StorageGuardAuthorizationForm::make(
                interactive ? right : std::string(kModifyProtectionRight), ::getpid(),
                processStartTicks(::getpid()).value_or(0), uint64_t(clock->now().count()), 1));
        };
        // As the gate names files: by their absolute path without links.
        fixture = std::filesystem::canonical(folder.file("files")).string() + "/fixture.tvc";
        std::ofstream(fixture) << "storage";
        ASSERT_EQ(::stat(fixture.c_str(), &before), 0);
    }
    // An audit session of its own (a process outside every session never
    // matches a token), and a folder the unprivileged process owns.
    void whileRoot() override {
        std::ofstream loginuid("/proc/self/loginuid");
        loginuid << kUnprivilegedUid;
        loginuid.close();
        const auto token = ProcessToken::current();
        if (!loginuid || !token || token->sessionid == ProcessToken::kNoSession)
            GTEST_SKIP() << "the kernel gives this process no audit session";
        ASSERT_EQ(::mkdir(folder.file("files").c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.file("files").c_str(), kUnprivilegedUid, kUnprivilegedUid), 0);
    }

    // The runner's services: live ones at the endpoint, their file calls
    // through the gate, on the service's clock, which a wait moves unless held.
    class Services final : public LiveManagedCheckServices {
    public:
        Services(const StorageGuardClientEndpoint& endpoint, FakeMonotonicClock& clock, bool holdClock)
            : LiveManagedCheckServices(endpoint), clock_(clock), holdClock_(holdClock) {}
        void wait(std::chrono::nanoseconds duration) override {
            if (!holdClock_) clock_.advance(duration);
        }

    private:
        FakeMonotonicClock& clock_;
        bool holdClock_;
    };
    StorageGuardSecurityResult run(bool expiry, bool holdClock = false) {
        Services services(endpoint, *clock, holdClock);
        return StorageGuardManagedSecurityRunner::runChecks(
            fixture, expiry, [this](const StorageGuardSecurityProgress& line) { lines.push_back(line); }, services);
    }
    std::vector<std::string> printed() const {
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(encodeJSON(line).dump());
        return out;
    }
    bool fixtureUnchanged() const {
        struct stat now {};
        return ::stat(fixture.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev;
    }
    // What the gate was asked to do with the fixture by anyone in this
    // process, and how each call ended.
    std::vector<std::string> fixtureCalls() const {
        std::vector<std::string> calls;
        for (const auto& call : gate->received()) {
            if (call.path != fixture && call.destination != fixture) continue;
            std::string line = call.kind == GuardEventKind::unlink   ? "unlink"
                               : call.kind == GuardEventKind::rename ? "rename"
                               : call.kind == GuardEventKind::open   ? "open"
                                                                     : "truncate";
            if (call.kind == GuardEventKind::open)
                line += (call.openFlags & (O_WRONLY | O_RDWR | O_TRUNC)) ? " for writing" : " for reading";
            calls.push_back(line + (call.result < 0 ? std::string(" ") + strerrorname_np(call.error) : " done"));
        }
        return calls;
    }

    std::string fixture;
    struct stat before {};
    std::vector<StorageGuardSecurityProgress> lines;
};

TEST_F(ManagedSelfCheckChild, TheSecurityModePasses34ChecksAndTouchesNoFile) {
    ASSERT_NE(::geteuid(), 0u);
    const auto result = run(false);
    ASSERT_TRUE(std::holds_alternative<StorageGuardSecurityReport>(result)) << ::testing::PrintToString(printed());
    const auto& report = std::get<StorageGuardSecurityReport>(result);
    ASSERT_EQ(report.passedChecks.size(), 34u);
    EXPECT_EQ(report.passedChecks.back(), "managed_final_status_unchanged_no_file_syscalls");
    const auto out = printed();
    EXPECT_EQ(std::count(out.begin(), out.end(), R"({"check":"managed_permission_expiry_wait","waitingSeconds":12})"),
              1);
    EXPECT_EQ(out.size(), 35u);
    EXPECT_EQ(fixtureCalls(), std::vector<std::string>{});
    EXPECT_EQ(allowedCalls, 0);
    EXPECT_TRUE(fixtureUnchanged());
}

TEST_F(ManagedSelfCheckChild, TheExpiryModesProbeIsDeniedOnceThePermitLapsed) {
    const auto result = run(true);
    ASSERT_TRUE(std::holds_alternative<StorageGuardSecurityReport>(result)) << ::testing::PrintToString(printed());
    const auto& report = std::get<StorageGuardSecurityReport>(result);
    ASSERT_EQ(report.passedChecks.size(), 35u);
    EXPECT_EQ(report.passedChecks.back(), "managed_final_status_unchanged");
    EXPECT_EQ(fixtureCalls(), std::vector<std::string>{"unlink EPERM"});
    EXPECT_EQ(allowedCalls, 0);
    EXPECT_TRUE(fixtureUnchanged());
}

// With the clock held the permit never lapses: the probe's unlink goes
// through, and the run says so.
TEST_F(ManagedSelfCheckChild, APermitThatNeverLapsesLetsTheProbeThrough) {
    const auto result = run(true, true);
    const auto* fault = std::get_if<StorageGuardCommandFault>(&result);
    ASSERT_TRUE(fault && std::holds_alternative<std::exception_ptr>(*fault));
    bool changed = false;
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(*fault));
    } catch (StorageGuardOperationFailure failure) {
        changed = failure == StorageGuardOperationFailure::changed;
    } catch (...) {
    }
    EXPECT_TRUE(changed);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(printed().back(), R"({"check":"managed_expired_native_unlink_denied","passed":false})");
    EXPECT_EQ(fixtureCalls(), std::vector<std::string>{"unlink done"});
    EXPECT_EQ(allowedCalls, 1);
    EXPECT_FALSE(std::filesystem::exists(fixture));
}

TEST(ManagedSelfCheck, AnUnprivilegedRunnerPassesAgainstTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "the control server starts as root only";
    for (const char* name :
         {"TheSecurityModePasses34ChecksAndTouchesNoFile", "TheExpiryModesProbeIsDeniedOnceThePermitLapsed",
          "APermitThatNeverLapsesLetsTheProbeThrough"}) {
        const auto run =
            runOwnTestAs(0, std::string("ManagedSelfCheckChild.") + name, {std::string(kManagedCheckChild) + "=1"});
        if (run.output.find("no audit session") != std::string::npos) GTEST_SKIP() << run.output;
        EXPECT_TRUE(run.passed) << run.output;
    }
}

}  // namespace
}  // namespace tessarine::guard_testing
