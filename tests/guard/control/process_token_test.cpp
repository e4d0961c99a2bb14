/*
 * Checks the byte form of a process token and how a connection's peer is compared with one. The
 * peer test runs a real child in its own audit session, takes peer and token from it while it
 * lives, and then alters one side at a time so that each refusal has a single cause. The child is
 * stopped last, because the earlier checks need it running.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "guard/control/control_server.h"
#include "platform/ipc/process_token.h"

namespace tessarine {
namespace {

TEST(ProcessTokens, BytesRoundTripAndOnlyExactly32BytesDecode) {
    const auto own = ProcessToken::current();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->pid, ::getpid());
    EXPECT_EQ(own->euid, ::geteuid());
    const auto bytes = own->bytes();
    EXPECT_EQ(ProcessToken::fromBytes(bytes), own);
    EXPECT_FALSE(ProcessToken::fromBytes(std::span(bytes).first(31)));
    std::vector<uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_FALSE(ProcessToken::fromBytes(longer));
    // The length is right here, so the last byte alone makes it fail.
    auto reserved = bytes;
    reserved[31] = 1;
    EXPECT_FALSE(ProcessToken::fromBytes(reserved)) << "reserved bytes are zero";
}

// A child in an audit session of its own that re-executes itself as
// `sleep`: same pid and start time, another binary.
class SessionChild {
public:
    SessionChild() {
        pid_ = ::fork();
        if (pid_ == 0) {
            // The kernel starts a new audit session when the login uid is set, and the session
            // outlasts the exec.
            const int fd = ::open("/proc/self/loginuid", O_WRONLY);
            if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(3);
            ::close(fd);
            ::execl("/usr/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(4);
        }
        sleep_ = rootControlledBinary("/usr/bin/sleep");
        // Until the exec the child still runs the test's own binary. Gives up after 500 waits of
        // 10 ms, about 5 s; `running()` then reports the failure.
        for (int attempt = 0; pid_ > 0 && attempt < 500 && processExecutable(pid_) != sleep_; ++attempt)
            ::usleep(10'000);
    }
    ~SessionChild() { stop(); }
    void stop() {
        // Makes a second stop harmless, and is vital after a failed fork: kill with -1 would
        // signal every process it may reach.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0 && sleep_ && processExecutable(pid_) == sleep_; }
    pid_t pid() const { return pid_; }
    // Call only once `running()` has held, as `sleep_` may be empty.
    std::vector<ExecutableIdentity> binaries() const { return {*sleep_}; }

private:
    pid_t pid_ = -1;
    std::optional<ExecutableIdentity> sleep_;
};

TEST(ProcessTokens, APeerMatchesOnlyItsOwnTokenWhileItRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "joining an audit session needs root";
    SessionChild child;
    ASSERT_TRUE(child.running()) << "the child could not set its login uid or exec sleep";
    const auto peer = StorageGuardOperationPeer::of(0, child.pid());
    ASSERT_TRUE(peer.startTicks);
    ASSERT_NE(peer.session, ProcessToken::kNoSession);
    const auto token = ProcessToken::ofProcess(child.pid());
    ASSERT_TRUE(token);
    const auto bytes = token->bytes();
    EXPECT_TRUE(peer.matches(bytes, child.binaries())) << "a re-executed process keeps pid and start time";

    EXPECT_FALSE(peer.matches(std::span(bytes).first(31), child.binaries()));
    std::vector<uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_FALSE(peer.matches(longer, child.binaries()));
    // The token is the one that just matched; only the list of allowed binaries is empty.
    EXPECT_FALSE(peer.matches(bytes, {})) << "not a client binary";

    struct Row {
        const char* name;
        void (*change)(ProcessToken&);
    };
    for (const Row& row : {Row{"another session", [](ProcessToken& t) { t.sessionid += 1; }},
                           Row{"another pid", [](ProcessToken& t) { t.pid += 1; }},
                           Row{"another user", [](ProcessToken& t) { t.euid = 65534; }},
                           Row{"another start", [](ProcessToken& t) { t.startTicks += 1; }}}) {
        // Each row starts from the good token, so the changes do not add up.
        ProcessToken changed = *token;
        row.change(changed);
        EXPECT_FALSE(peer.matches(changed.bytes(), child.binaries())) << row.name;
    }
    // Now the peer's side is changed and the token left as it was.
    auto restarted = peer;
    *restarted.startTicks += 1;
    EXPECT_FALSE(restarted.matches(bytes, child.binaries())) << "a changed start time";
    // Both sides carry the same "no session" value, so plain equality would let them match.
    auto outside = peer;
    outside.session = ProcessToken::kNoSession;
    ProcessToken noSession = *token;
    noSession.sessionid = ProcessToken::kNoSession;
    EXPECT_FALSE(outside.matches(noSession.bytes(), child.binaries())) << "no session never matches";

    // The child is killed and reaped, so the very bytes that matched before now name no process.
    child.stop();
    EXPECT_FALSE(peer.matches(bytes, child.binaries())) << "an exited child";
}

}  // namespace
}  // namespace tessarine
