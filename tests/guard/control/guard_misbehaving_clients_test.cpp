/*
 * Puts a running service under clients that do not read, flood it, hold too many connections or
 * sit idle, and checks that well-behaved clients are still served. Background threads keep up the
 * misbehaviour while the test thread asks for the status, measures the time it takes and watches
 * the service's memory. The other tests hold raw connections themselves and look for the hello or
 * for a hang-up.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/guard/control/other_user.h"
#include "tests/guard/control/raw_control_client.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

using namespace guard_testing;
using namespace std::chrono_literals;

// Resident memory as the kernel reports it. "VmRSS:" is six characters long, so substr(6) starts
// behind the colon, and stoul skips the blanks: "VmRSS:   5120 kB" gives 5120. The result is 0 if
// the line cannot be found, for example once the process is gone.
size_t residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    return 0;
}

// Memory a sanitizer build frees waits in its quarantine (256 MiB by
// default), which would hide whether the service's memory stays bounded: a
// service started while this lives keeps a small one.
class SmallSanitizerQuarantine {
public:
    SmallSanitizerQuarantine() {
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string small = "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
        // Options already set are kept, with the small sizes appended after a colon: the sanitizer
        // reads the list from left to right, so the later setting wins.
        environment_.set("ASAN_OPTIONS", (options ? std::string(options) + ":" + small : small).c_str());
    }

private:
    testing::ScopedEnvironment environment_;
};

// Peers that break the protocol's manners while they live: some send requests
// and never read the replies (connecting again once dropped), one floods
// requests and reads just enough to stay connected.
class MisbehavingPeers {
public:
    explicit MisbehavingPeers(const std::string& socket) {
        threads_.emplace_back([this, socket] { neverRead(socket); });
        threads_.emplace_back([this, socket] { flood(socket); });
    }
    // The flag must be set before the joins, since both loops run until they see it.
    ~MisbehavingPeers() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    size_t dropped() const { return dropped_; }
    size_t flooded() const { return flooded_; }

private:
    void neverRead(const std::string& socket) {
        std::vector<int> peers;
        for (uint64_t id = 1; !stop_; ++id) {
            while (peers.size() < 4) peers.push_back(rawControlClient(socket, 1024));
            // Taken by reference, so a dropped connection is replaced in its own slot and the
            // number of peers stays at four.
            for (int& fd : peers) {
                sendRawRequest(fd, id, "fetchStatusWithReply:");
                // A zero wait just looks at the state, so one healthy peer does not hold up the
                // others.
                if (fd >= 0 && !hungUp(fd, 0)) continue;
                ++dropped_;
                if (fd >= 0) ::close(fd);
                fd = rawControlClient(socket, 1024);
            }
            std::this_thread::sleep_for(1ms);
        }
        for (int fd : peers)
            if (fd >= 0) ::close(fd);
    }
    void flood(const std::string& socket) {
        int fd = rawControlClient(socket);
        char discard[kMaximumControlFrame];
        for (uint64_t id = 1; !stop_; ++id) {
            if (sendRawRequest(fd, id, "fetchStatusWithReply:")) ++flooded_;
            // Drains whatever has arrived without blocking. The buffer holds a maximum-size frame,
            // so a datagram is taken whole.
            while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
            }
            if (hungUp(fd, 0)) {
                ::close(fd);
                fd = rawControlClient(socket);
            }
        }
        if (fd >= 0) ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<size_t> dropped_{0};
    std::atomic<size_t> flooded_{0};
    // Declared last, so the flag and the counters exist before the first thread starts using them.
    std::vector<std::thread> threads_;
};

TEST_F(GuardService, PeersThatNeverReadOrFloodLeaveOthersServed) {
    // An optional, so that the setting can end as soon as the service has been started with it;
    // the rest of the test runs without it.
    std::optional<SmallSanitizerQuarantine> quarantine(std::in_place);
    RunningGuard guard;
    quarantine.reset();
    ASSERT_TRUE(guard.ready());
    // Served once before measuring, so that the cost of a first request is part of the baseline.
    ASSERT_TRUE(guardStatus(guard));
    const size_t before = residentKiB(guard.pid());
    {
        MisbehavingPeers peers(guard.socket());
        // At least 3 s; on a loaded machine the never-reading peers may take
        // longer to fill their buffers, so go on until one was dropped.
        const auto start = std::chrono::steady_clock::now();
        // A drop after 1 s still means 3 s of load, a drop after 12 s ends the loop soon after it,
        // and with no drop at all it gives up at 30 s and the check below fails.
        for (std::chrono::steady_clock::duration elapsed{}; elapsed < 3s || (peers.dropped() == 0 && elapsed < 30s);
             elapsed = std::chrono::steady_clock::now() - start) {
            const auto asked = std::chrono::steady_clock::now();
            EXPECT_TRUE(guardStatus(guard));
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "a status waited on misbehaving peers";
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_GT(peers.flooded(), 100u);
        EXPECT_GT(peers.dropped(), 0u) << "peers that never read were kept";
        // Measured while the peers are still at work, with 64 MiB of growth allowed over the
        // baseline.
        EXPECT_LT(residentKiB(guard.pid()), before + 64 * 1024) << "before: " << before << " KiB";
    }
    EXPECT_TRUE(guardStatus(guard));
}

TEST_F(GuardService, SigtermEndsTheServiceInTimeWhilePeersMisbehave) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    MisbehavingPeers peers(guard.socket());
    // A connection with a request in hand that never reads.
    const int waiting = rawControlClient(guard.socket(), 1024);
    ASSERT_TRUE(receivesDatagram(waiting, 10'000));
    sendRawRequest(waiting, 1, "updateMountedStorage:withReply:");
    // Gives the peers time to build up unread replies, so that the stop meets a busy service.
    std::this_thread::sleep_for(500ms);
    const auto start = std::chrono::steady_clock::now();
    guard.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ::close(waiting);
}

TEST_F(GuardService, AUserOverTheConnectionCapIsRefusedWhileOthersAreServed) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    std::vector<int> held;
    // Waiting for the hello confirms that a connection was admitted before the next one is opened,
    // so the seventeenth is certain to be the one over the cap.
    for (int i = 0; i < 16; ++i) {
        held.push_back(rawControlClient(guard.socket()));
        EXPECT_TRUE(receivesDatagram(held.back(), 10'000)) << "connection " << i << " got no hello";
    }
    const int over = rawControlClient(guard.socket());
    EXPECT_FALSE(receivesDatagram(over, 10'000)) << "a seventeenth connection of one user was served";
    EXPECT_TRUE(hungUp(over, 10'000));
    ::close(over);
    // The well-behaved client runs as the same user, so it is refused too while the sixteen are
    // held.
    EXPECT_FALSE(guardStatus(guard));

    // Another uid gets its status at the same moment, which shows that the cap is counted per
    // user.
    const auto other =
        runOwnTestAs(kUnprivilegedUid, "GuardClientAsAnotherUser.*",
                     {"TESSARINE_IDENTITY_SOCKET=" + guard.socket(), "TESSARINE_IDENTITY_EXPECT=status"});
    EXPECT_TRUE(other.passed) << other.output;

    ::close(held.back());
    held.pop_back();
    // Fifteen are left, so this request takes the sixteenth place.
    EXPECT_TRUE(guardStatus(guard)) << "a closed connection still counted";
    for (int fd : held) ::close(fd);
}

TEST_F(GuardService, IdleConnectionsAreClosed) {
    RunningGuard guard(ownExecutable(), {}, {"--idle-timeout", "1"});
    ASSERT_TRUE(guard.ready());
    const int idle = rawControlClient(guard.socket());
    ASSERT_TRUE(receivesDatagram(idle, 10'000));
    // The connection got its hello and then sent nothing; with an idle limit of 1 s the hang-up
    // has to come well within this wait.
    EXPECT_TRUE(hungUp(idle, 10'000));
    ::close(idle);
    // A new connection is still welcome: the limit ended the idle one, not the service.
    EXPECT_TRUE(guardStatus(guard));
}

}  // namespace
}  // namespace tessarine
