// The owner check through the real pkcheck, against dbusmock's polkitd on a
// private bus that stands for the system bus.

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "app/settings/device_owner_authentication.h"
#include "platform/process/program_search.h"
#include "tests/support/mock_system_bus.h"

namespace tessarine {
namespace {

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
        co_return CaughtAuthentication{std::current_exception()};
    }
    co_return CaughtAuthentication{};
}

std::exception_ptr authenticationOutcome() { return QCoro::waitFor(caughtAuthentication()).error; }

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
        if (!programOnPath("pkcheck")) GTEST_SKIP() << "pkcheck (polkitd) is not installed";
        if (!bus.skipReason().empty()) GTEST_SKIP() << bus.skipReason();
        ASSERT_TRUE(bus.failure().empty()) << bus.failure();
    }

    void startPolkit(bool allowed) {
        ASSERT_TRUE(bus.startTemplate("polkitd", kPolkitName));
        if (allowed) {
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
    const std::exception_ptr outcome = authenticationOutcome();
    const auto error = thrownAs<DeviceOwnerAuthenticationError>(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DeviceOwnerAuthenticationError::Kind::rejected);
    EXPECT_EQ(error->description(), "The system could not verify the current user.");
    EXPECT_FALSE(isAuthenticationCancellation(outcome));
}

TEST_F(DeviceOwnerAuthenticationTest, WithoutPolkitTheCheckIsUnavailableWithPkchecksWords) {
    const auto error = thrownAs<DeviceOwnerAuthenticationError>(authenticationOutcome());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DeviceOwnerAuthenticationError::Kind::unavailable);
    ASSERT_TRUE(error->message());
    EXPECT_NE(error->message()->find("rror"), std::string::npos) << *error->message();
    EXPECT_EQ(error->message()->find('\n'), std::string::npos);
}

TEST_F(DeviceOwnerAuthenticationTest, WithoutPkcheckTheCheckIsUnavailable) {
    startPolkit(true);
    testing::TemporaryFolder empty;
    testing::ScopedEnvironment path("PATH", empty.path().c_str());
    const auto error = thrownAs<DeviceOwnerAuthenticationError>(authenticationOutcome());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DeviceOwnerAuthenticationError::Kind::unavailable);
    EXPECT_EQ(error->message(), std::nullopt);
    EXPECT_EQ(error->description(), "User authentication is unavailable.");
}

}  // namespace
}  // namespace tessarine
