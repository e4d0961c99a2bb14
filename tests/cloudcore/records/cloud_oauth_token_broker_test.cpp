// The token broker on a manual clock over a tmpfs store: when it refreshes,
// what it answers and stores, one refresh for concurrent callers, and one
// refresh across two forked processes whose provider spends refresh tokens.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/errors/cancellation_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "cloudcore/records/cloud_oauth_token_broker.h"
#include "tests/cloudcore/records/records_test_support.h"
#include "tests/support/private_runtime_directory.h"

namespace tessarine {
namespace {

using testing::bytesOfText;
using testing::textOf;

class ManualBrokerClock final : public CloudClock {
public:
    CloudDate now() override { return at; }
    void sleep(double, std::stop_token) override {}
    CloudDate at = 1000;
};

struct BrokerScene {
    testing::TmpfsRecordsKeychain keychain;
    testing::PrivateRuntimeDirectory runtime;
    ManualBrokerClock clock;
    std::atomic<int> refreshes{0};

    void store(const CloudOAuthCredential& credential) {
        storeCloudCredential(CloudProviderKind::box, "acct", credential);
    }
    std::string stored() {
        return textOf(keychain.items().read(std::string(kCloudCredentialService), "box:acct").value());
    }
    // A refresh that answers `fresh` and counts its calls.
    CloudTokenSource::Refresh answering(CloudOAuthCredential fresh, std::string* seen = nullptr) {
        return [this, fresh, seen](const std::string& refreshToken, std::stop_token) {
            ++refreshes;
            if (seen) *seen = refreshToken;
            return fresh;
        };
    }
};

TEST(CloudOAuthTokenBroker, WhenTheStoredTokenIsRefreshed) {
    struct Row {
        const char* what;
        std::string accessToken;
        std::optional<CloudDate> expiresAt;
        bool force;
        bool refreshes;
    };
    const Row rows[] = {
        {"61 s left", "old", 1061, false, false},
        {"60 s left", "old", 1060, false, true},
        {"expired", "old", 900, false, true},
        {"no expiry", "old", std::nullopt, false, false},
        {"no expiry, forced", "old", std::nullopt, true, true},
        {"hours left, forced", "old", 1000 + 4 * 3600, true, true},
        {"empty token, hours left", "", 1000 + 4 * 3600, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BrokerScene scene;
        scene.store({row.accessToken, "r1", row.expiresAt});
        CloudOAuthTokenBroker broker(CloudProviderKind::box, "acct", scene.clock);
        std::string seen;
        const std::string token =
            broker.accessToken(row.force, scene.answering({"new", "r2", 5000}, &seen), std::stop_token());
        EXPECT_EQ(scene.refreshes.load(), row.refreshes ? 1 : 0);
        EXPECT_EQ(token, row.refreshes ? "new" : row.accessToken);
        if (row.refreshes) {
            EXPECT_EQ(seen, "r1");
        }
    }
}

TEST(CloudOAuthTokenBroker, FailuresLeaveTheOldCredential) {
    BrokerScene scene;
    EXPECT_THROW(CloudOAuthTokenBroker(CloudProviderKind::box, "acct", scene.clock), CloudAccessError);
    scene.keychain.items().write(std::string(kCloudCredentialService), "box:acct", bytesOfText("{\"token\":1}"));
    try {
        CloudOAuthTokenBroker broker(CloudProviderKind::box, "acct", scene.clock);
        ADD_FAILURE() << "made a broker over no credential";
    } catch (const CloudAccessError& error) {
        EXPECT_EQ(error.kind(), CloudAccessError::Kind::notAuthenticated);
    }

    // No refresh token: not signed in, and the provider is never asked.
    for (const std::optional<std::string>& refreshToken :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        scene.store({"old", refreshToken, 900});
        CloudOAuthTokenBroker broker(CloudProviderKind::box, "acct", scene.clock);
        try {
            broker.accessToken(scene.answering({"new", "r2", 5000}), std::stop_token());
            ADD_FAILURE() << "a token without a refresh token";
        } catch (const CloudAccessError& error) {
            EXPECT_EQ(error.kind(), CloudAccessError::Kind::notAuthenticated);
        }
        EXPECT_EQ(scene.refreshes.load(), 0);
    }

    // An empty new token is refused; the old one, still valid, is served after.
    scene.store({"old", "r1", 1000 + 3600});
    const std::string before = scene.stored();
    CloudOAuthTokenBroker broker(CloudProviderKind::box, "acct", scene.clock);
    try {
        broker.accessToken(true, scene.answering({"", "r2", 5000}), std::stop_token());
        ADD_FAILURE() << "an empty token was taken";
    } catch (const CloudAccessError& error) {
        EXPECT_EQ(error.kind(), CloudAccessError::Kind::invalidTokenResponse);
    }
    EXPECT_EQ(broker.accessToken(scene.answering({"unused", "r3", 5000}), std::stop_token()), "old");
    EXPECT_EQ(scene.refreshes.load(), 1);
    EXPECT_EQ(scene.stored(), before);

    // The refresh's own error passes unchanged.
    auto refusing = [](const std::string&, std::stop_token) -> CloudOAuthCredential {
        throw CloudAccessError::httpStatus(503);
    };
    try {
        broker.accessToken(true, refusing, std::stop_token());
        ADD_FAILURE() << "no error";
    } catch (const CloudAccessError& error) {
        EXPECT_EQ(error, CloudAccessError::httpStatus(503));
    }
    EXPECT_EQ(scene.stored(), before);
}

TEST(CloudOAuthTokenBroker, TheRefreshedCredentialIsStoredAndANewBrokerStartsFromIt) {
    BrokerScene scene;
    scene.store({"old", "r1", 900});
    {
        CloudOAuthTokenBroker broker(CloudProviderKind::box, "acct", scene.clock);
        // A credential without refresh token replaces the old one whole.
        EXPECT_EQ(broker.accessToken(scene.answering({"new/1", std::nullopt, 1000 + 3600}), std::stop_token()),
                  "new/1");
        EXPECT_EQ(scene.stored(), R"({"accessToken":"new\/1","expiresAt":4600.0})");
        scene.clock.at = 1000 + 3600;
        EXPECT_THROW(broker.accessToken(scene.answering({"x", "y", 1}), std::stop_token()), CloudAccessError);
    }
    scene.clock.at = 1000;
    CloudOAuthTokenBroker next(CloudProviderKind::box, "acct", scene.clock);
    EXPECT_EQ(next.accessToken(scene.answering({"unused", "r", 1}), std::stop_token()), "new/1");
    EXPECT_EQ(scene.refreshes.load(), 1);
}

TEST(CloudOAuthTokenBroker, ConcurrentCallersShareOneRefresh) {
    BrokerScene scene;
    scene.store({"old", "r1", 900});
    CloudOAuthTokenBroker broker(CloudProviderKind::box, "acct", scene.clock);
    constexpr int kCallers = 10;
    std::atomic<int> started{0};
    // The refresh returns only once every caller has set out, so that the
    // others arrive while it is in flight.
    auto refresh = [&](const std::string&, std::stop_token) {
        ++scene.refreshes;
        while (started.load() < kCallers) std::this_thread::yield();
        return CloudOAuthCredential{"new", "r2", 1000 + 3600};
    };
    std::vector<std::string> tokens(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            ++started;
            tokens[size_t(i)] = broker.accessToken(refresh, std::stop_token());
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(scene.refreshes.load(), 1);
    EXPECT_EQ(tokens, std::vector<std::string>(kCallers, "new"));
}

TEST(CloudOAuthTokenBroker, TwoProcessesRefreshASingleUseTokenOnce) {
    BrokerScene scene;
    testing::TemporaryFolder provider;
    const CloudDate now = systemCloudClock().now();
    scene.store({"old", "R1", now - 10});
    // The provider accepts each refresh token once, whichever process sends it.
    auto refresh = [&](const std::string& refreshToken, std::stop_token) {
        const int spent = ::open(provider.file("spent-" + refreshToken).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (spent < 0) throw CloudAccessError::notAuthenticated();
        ::close(spent);
        return CloudOAuthCredential{"A-" + refreshToken, refreshToken + "x", systemCloudClock().now() + 3600};
    };
    int barrier[2];
    ASSERT_EQ(::pipe(barrier), 0);
    pid_t children[2];
    for (pid_t& child : children) {
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(barrier[1]);
            char ignored;
            while (::read(barrier[0], &ignored, 1) > 0) {
            }
            try {
                CloudOAuthTokenBroker broker(CloudProviderKind::box, "acct");
                ::_exit(broker.accessToken(refresh, std::stop_token()) == "A-R1" ? 0 : 2);
            } catch (...) {
                ::_exit(1);
            }
        }
    }
    ::close(barrier[0]);
    ::close(barrier[1]);  // both set out at once
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(provider.path()), std::filesystem::directory_iterator()), 1);
    EXPECT_EQ(loadCloudCredential(CloudProviderKind::box, "acct")->refreshToken, "R1x");
}

}  // namespace
}  // namespace tessarine
