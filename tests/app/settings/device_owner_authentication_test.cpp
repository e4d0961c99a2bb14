// The owner check through the real pkcheck, against dbusmock's polkitd on a
// private bus that stands for the system bus.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/settings/device_owner_authentication.h"
#include "platform/process/program_search.h"
#include "tests/support/mock_system_bus.h"

namespace tessarine {
namespace {

// Runs authenticate and turns its result into an exception pointer, null for a pass, which the
// tests then sort by error type and kind. The first group of tests uses the installed pkcheck with
// a mocked polkitd; the last test puts a small shell script in its place to produce chosen exit
// statuses and to record the arguments. Environment changes last for one scope and have to be made
// before the check starts.
constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";

// What the check threw: none for a pass. (waitFor never returns from a task
// that throws, so the throw is caught inside.)
struct CaughtAuthentication {
    std::exception_ptr error;
};

QCoro::Task<CaughtAuthentication> caughtAuthentication() {
    try {
        co_await authenticate("Remove the saved password for Vault.");
    } catch (...) {
        // Carries the exception out as a value, so the task itself always ends normally and
        // waitFor returns.
        co_return CaughtAuthentication{std::current_exception()};
    }
    co_return CaughtAuthentication{};
}

std::exception_ptr authenticationOutcome() { return QCoro::waitFor(caughtAuthentication()).error; }

// Gives a copy of the error if it has the wanted type. A pass and an error of another type both
// give nullopt, so a test for a pass has to compare the pointer with null instead.
template <typename Error>
std::optional<Error> thrownAs(const std::exception_ptr& outcome) {
    try {
        if (outcome) std::rethrow_exception(outcome);
    } catch (const Error& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

class DeviceOwnerAuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests need the real program, so a machine without it skips them.
        if (!programOnPath("pkcheck")) GTEST_SKIP() << "pkcheck (polkitd) is not installed";
        if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
        ASSERT_TRUE(bus.failure().empty()) << bus.failure();
    }

    void startPolkit(bool allowed) {
        ASSERT_TRUE(bus.startTemplate("polkitd", kPolkitName));
        // When not allowed, the mock is left as the template starts it, and the check is refused.
        if (allowed) {
            // The mock takes a list of action names written as text, one quoted name in square
            // brackets here.
            ASSERT_EQ(bus.call(kPolkitName, kPolkitPath, "org.freedesktop.DBus.Mock.SetAllowed",
                               {std::string("['") + kRemoveSavedPasswordAction + "']"}),
                      0);
        }
    }

    testing::MockSystemBus bus;
};

TEST_F(DeviceOwnerAuthenticationTest, AnAllowedActionPasses) {
    startPolkit(true);
    EXPECT_EQ(authenticationOutcome(), nullptr);
}

TEST_F(DeviceOwnerAuthenticationTest, ARefusedActionIsRejected) {
    startPolkit(false);
    // Kept as a pointer because it is examined twice: for its type and kind, and to show that a
    // refusal is not taken for a cancellation.
    const std::exception_ptr outcome = authenticationOutcome();
    const auto error = thrownAs<DeviceOwnerAuthenticationError>(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DeviceOwnerAuthenticationError::Kind::rejected);
    EXPECT_EQ(error->description(), "The system could not verify the current user.");
    EXPECT_FALSE(isAuthenticationCancellation(outcome));
}

TEST_F(DeviceOwnerAuthenticationTest, WithoutPolkitTheCheckIsUnavailableWithPkchecksWords) {
    // The bus runs but polkitd was not started, so pkcheck itself has to report the failure.
    const auto error = thrownAs<DeviceOwnerAuthenticationError>(authenticationOutcome());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DeviceOwnerAuthenticationError::Kind::unavailable);
    ASSERT_TRUE(error->message());
    // Leaves out the first letter so that both "Error" and "error" match; the exact wording
    // belongs to pkcheck.
    EXPECT_NE(error->message()->find("rror"), std::string::npos) << *error->message();
    // The message is one line even if pkcheck printed more.
    EXPECT_EQ(error->message()->find('\n'), std::string::npos);
}

TEST_F(DeviceOwnerAuthenticationTest, WithoutPkcheckTheCheckIsUnavailable) {
    // Polkit would allow the action, so the failure can come only from the missing program.
    startPolkit(true);
    testing::TemporaryFolder empty;
    // The empty folder is the whole PATH, which leaves no pkcheck to find.
    testing::ScopedEnvironment path("PATH", empty.path().c_str());
    const auto error = thrownAs<DeviceOwnerAuthenticationError>(authenticationOutcome());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DeviceOwnerAuthenticationError::Kind::unavailable);
    // No program ran, so there are no words to pass on and the general description is used.
    EXPECT_EQ(error->message(), std::nullopt);
    EXPECT_EQ(error->description(), "User authentication is unavailable.");
}

// pkcheck's exit statuses, from a stand-in on PATH that also records what it was asked.
TEST(DeviceOwnerAuthenticationStatusTest, EachExitStatusOfPkcheckHasItsOutcome) {
    enum class Outcome { passes, rejected, unavailable, cancelled };
    struct Row {
        const char* script;
        Outcome outcome;
        std::optional<std::string> message;
    };
    // Status 0 passes, 3 is a cancellation, and 2 and 127 mean unavailable. The other results,
    // including an unexpected status and a death by signal, count as rejected, so an unclear end
    // never passes. The message is the first line of the error output without surrounding spaces:
    // of "No agent here." and "second" only the former is kept.
    const std::vector<Row> rows = {
        {"exit 0", Outcome::passes, std::nullopt},
        {"echo 'Not authorized.' >&2; exit 1", Outcome::rejected, std::nullopt},
        {"echo 'No agent here.' >&2; echo second >&2; exit 2", Outcome::unavailable, "No agent here."},
        {"exit 2", Outcome::unavailable, std::nullopt},
        {"echo 'Dismissed.' >&2; exit 3", Outcome::cancelled, std::nullopt},
        {"echo '  Error checking for authorization.  ' >&2; exit 127", Outcome::unavailable,
         "Error checking for authorization."},
        {"exit 4", Outcome::rejected, std::nullopt},
        {"kill -9 $$", Outcome::rejected, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        testing::TemporaryFolder folder;
        const std::string stand_in = folder.file("pkcheck");
        // The script writes its arguments one per line, prints a line to standard output that must
        // not turn up in the message, and then runs the row's command. The temporary stream closes
        // at the end of this statement, which matters because a file still open for writing cannot
        // be executed.
        std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << folder.file("arguments")
                                << "\necho 'result=details'\n"
                                << row.script << "\n";
        ::chmod(stand_in.c_str(), 0755);
        testing::ScopedEnvironment path("PATH", (folder.path() + ":/usr/bin:/bin").c_str());
        const std::exception_ptr outcome = authenticationOutcome();
        const auto error = thrownAs<DeviceOwnerAuthenticationError>(outcome);
        switch (row.outcome) {
            case Outcome::passes:
                EXPECT_EQ(outcome, nullptr);
                break;
            case Outcome::cancelled:
                // A cancellation is recognised by its own function and not by a kind, so that
                // callers can tell a dismissed prompt from a refusal.
                EXPECT_TRUE(isAuthenticationCancellation(outcome));
                break;
            case Outcome::rejected:
                ASSERT_TRUE(error);
                EXPECT_EQ(error->kind(), DeviceOwnerAuthenticationError::Kind::rejected);
                break;
            case Outcome::unavailable:
                ASSERT_TRUE(error);
                EXPECT_EQ(error->kind(), DeviceOwnerAuthenticationError::Kind::unavailable);
                EXPECT_EQ(error->message(), row.message);
                break;
        }
        // The folder is new for each row, so these arguments cannot be left over from an earlier
        // one.
        std::ifstream recorded(folder.file("arguments"));
        std::vector<std::string> arguments;
        for (std::string line; std::getline(recorded, line);) arguments.push_back(line);
        // The exact count also catches an added or split argument: the reason contains spaces and
        // still has to arrive as one.
        ASSERT_EQ(arguments.size(), 8u);
        EXPECT_EQ(arguments[0], "--action-id");
        EXPECT_EQ(arguments[1], kRemoveSavedPasswordAction);
        EXPECT_EQ(arguments[2], "--process");
        // The process is given as process id, start time and user id with commas between them. The
        // two ends are checked; the start time is not known to the test.
        EXPECT_TRUE(arguments[3].starts_with(std::to_string(::getpid()) + ","));
        EXPECT_TRUE(arguments[3].ends_with("," + std::to_string(::getuid())));
        EXPECT_EQ(arguments[4], "--allow-user-interaction");
        EXPECT_EQ(arguments[5], "--detail");
        EXPECT_EQ(arguments[6], "reason");
        EXPECT_EQ(arguments[7], "Remove the saved password for Vault.");
    }
}

}  // namespace
}  // namespace tessarine
