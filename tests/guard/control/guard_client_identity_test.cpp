#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "guard/control/control_server.h"
#include "tests/guard/control/other_user.h"
#include "tests/guard/control/running_guard.h"

namespace tessarine {
namespace {

using namespace guard_testing;

// Run as another uid by the tests below (skipped otherwise): fetches the
// status and compares the outcome with TESSARINE_IDENTITY_EXPECT.
TEST(GuardClientAsAnotherUser, FetchesTheStatusWithTheExpectedOutcome) {
    const char* socket = std::getenv("TESSARINE_IDENTITY_SOCKET");
    const char* expected = std::getenv("TESSARINE_IDENTITY_EXPECT");
    if (!socket || !expected) GTEST_SKIP() << "run as another user by the client identity tests";
    StorageGuardClientEndpoint endpoint;
    endpoint.socketPath = socket;
    endpoint.serviceExecutable = TESSARINE_GUARD_BINARY;
    endpoint.firstReplyTimeout = std::chrono::seconds(5);
    const auto status = fetchStorageGuardStatus(endpoint);
    const std::string outcome = std::holds_alternative<StorageGuardStatus>(status)
                                    ? "status"
                                    : caseName(std::get<StorageGuardClientFailure>(status));
    EXPECT_EQ(outcome, expected) << "as uid " << ::geteuid();
}

TEST_F(GuardService, AClientThatIsNotRootGetsTheStatus) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    const auto run = runOwnTestAs(kUnprivilegedUid, "GuardClientAsAnotherUser.*",
                                  {"TESSARINE_IDENTITY_SOCKET=" + guard.socket(), "TESSARINE_IDENTITY_EXPECT=status"});
    EXPECT_TRUE(run.passed) << run.output;
}

// Something else listening in a root-owned folder: a child of this test that
// binds as root, then listens as `uid`, sends the hello and never answers.
class ImpostorListener {
public:
    explicit ImpostorListener(uid_t uid) {
        ::chmod(folder_.path().c_str(), 0755);
        ::mkdir(folder_.file("run").c_str(), 0755);
        socket_ = folder_.file("run/control.sock");
        const auto hello = encodeFrame(ControlHello{1, kStorageGuardSelectors});
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The kernel records the listener's credentials at listen().
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::chmod(address.sun_path, 0666) != 0 || ::setgroups(0, nullptr) != 0 ||
                ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 || ::listen(fd, 8) != 0)
                ::_exit(1);
            [[maybe_unused]] ssize_t written = ::write(ready[1], "L", 1);
            for (;;) {
                const int accepted = ::accept(fd, nullptr, nullptr);
                if (accepted >= 0) ::send(accepted, hello.data(), hello.size(), MSG_NOSIGNAL);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ImpostorListener() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool listening() const { return listening_; }
    const std::string& socket() const { return socket_; }

private:
    testing::TemporaryFolder folder_;
    std::string socket_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

struct ImpostorCase {
    const char* name;
    uid_t listener;
    uid_t client;
};

class GuardClientIdentity : public ::testing::TestWithParam<ImpostorCase> {};

// A listener that is not root fails the uid check even where the client
// cannot see its executable; root running the wrong binary fails the
// binary check. Either way the client stops before it sends anything.
TEST_P(GuardClientIdentity, AnImpostorInARootOwnedFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as other users";
    ImpostorListener impostor(GetParam().listener);
    ASSERT_TRUE(impostor.listening());
    const auto run =
        runOwnTestAs(GetParam().client, "GuardClientAsAnotherUser.*",
                     {"TESSARINE_IDENTITY_SOCKET=" + impostor.socket(), "TESSARINE_IDENTITY_EXPECT=unavailable"});
    EXPECT_TRUE(run.passed) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Listeners, GuardClientIdentity,
                         ::testing::Values(ImpostorCase{"otherUserSeenByUser", kUnprivilegedUid - 1, kUnprivilegedUid},
                                           ImpostorCase{"wrongBinarySeenByRoot", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessarine
