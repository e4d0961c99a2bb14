/*
 * Runs a listener on a socket in a temporary folder and checks, from the client's side, how it
 * paces requests and enforces its limits. Requests are either answered at once on the listener's
 * loop thread or kept with their connection until the test thread answers them. Both threads share
 * the lists of held requests and refusals, so each access takes the lock. A client connects, reads
 * the hello and only then sends; a missing hello is how it learns that it was turned away.
 * Expected events are awaited with a bound, while a fixed pause gives an unwanted one time to
 * show.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/seqpacket_channel.h"
#include "tests/guard/control/raw_control_client.h"
#include "tests/support/interface_support.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using guard_testing::hungUp;
using guard_testing::rawControlClient;
using guard_testing::sendRawRequest;

// A listener whose requests are either answered at once with `answerSize`
// bytes or held until the test answers them.
struct ListenerUnderTest {
    // The handlers capture this, so the object must stay where it was built. A failed listen only
    // leaves listening false, which each test asserts before it connects.
    explicit ListenerUnderTest(ControlLimits limits = {}, bool hold = false, size_t answerSize = 16) {
        ControlListener::Handlers handlers;
        handlers.accept = [](const auto&) { return true; };
        handlers.ended = [](const auto&) {};
        handlers.request = [this, hold, answerSize](const std::shared_ptr<ControlConnection>& connection,
                                                    ControlRequest request) {
            if (!hold) return connection->reply(request.id, std::vector<uint8_t>(answerSize, 'r'));
            std::lock_guard guard(lock);
            // The stored shared_ptr keeps the connection object alive until the test answers.
            // Entries are never removed, so an index stays valid and the size counts the requests
            // read so far.
            held.emplace_back(connection, request.id);
        };
        handlers.refused = [this](const PeerCredentials&, ControlRefusal why) {
            std::lock_guard guard(lock);
            refusals.push_back(why);
        };
        listening = listener.listen(folder.file("control.sock"), {1, {"ask:"}}, handlers, limits) == 0;
    }
    size_t heldCount() {
        std::lock_guard guard(lock);
        return held.size();
    }
    // Waits up to 500 times 10 ms, about 5 s, for exactly this count. A count that overshoots
    // therefore fails as well, after the full wait.
    bool heldBecomes(size_t count) {
        for (int attempt = 0; attempt < 500 && heldCount() != count; ++attempt) std::this_thread::sleep_for(10ms);
        return heldCount() == count;
    }
    std::string path() const { return folder.file("control.sock"); }

    testing::TemporaryFolder folder;
    std::mutex lock;
    std::vector<std::pair<std::shared_ptr<ControlConnection>, uint64_t>> held;
    std::vector<ControlRefusal> refusals;
    // Declared after the lock and the lists its handlers write to, so it is destroyed before them.
    ControlListener listener;
    bool listening = false;
};

// The bound applies to the hello and to the reply separately, so a slow but successful exchange
// can take nearly twice as long.
bool answersWithin(const std::string& path, std::chrono::milliseconds bound) {
    ControlClientChannel channel;
    if (channel.connect(path) != 0 || !channel.readHello(int(bound.count()))) return false;
    ControlReply reply;
    return channel.send({7, "ask:", {}, std::nullopt, false}) &&
           channel.readReply(int(bound.count()), reply) == ControlClientChannel::Wait::reply && reply.id == 7;
}

TEST(ControlListenerFlow, AConnectionIsReadAgainOnlyOnceItsRequestIsAnswered) {
    ListenerUnderTest server({}, true);
    ASSERT_TRUE(server.listening);
    ControlClientChannel channel;
    ASSERT_EQ(channel.connect(server.path()), 0);
    ASSERT_TRUE(channel.readHello(10'000));
    // All three are sent up front, so the second and third are already waiting while the first is
    // held.
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(channel.send({id, "ask:", {}, std::nullopt, false}));
    ASSERT_TRUE(server.heldBecomes(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.heldCount(), 1u) << "a second request was read while the first was in hand";

    for (uint64_t id = 1; id <= 3; ++id) {
        std::shared_ptr<ControlConnection> connection;
        {
            std::lock_guard guard(server.lock);
            ASSERT_EQ(server.held.size(), id);
            EXPECT_EQ(server.held.back().second, id);
            // Copied out so that the reply is sent without the lock, which the handler needs as
            // soon as the answer lets the next request in.
            connection = server.held.back().first;
        }
        connection->reply(id, {});
        ControlReply reply;
        ASSERT_EQ(channel.readReply(10'000, reply), ControlClientChannel::Wait::reply);
        EXPECT_EQ(reply.id, id);
        if (id < 3) {
            ASSERT_TRUE(server.heldBecomes(id + 1));
        }
    }
}

TEST(ControlListenerFlow, ARequestSetAsideLetsTheNextInAndItsLateReplyNoMore) {
    ListenerUnderTest server({}, true);
    ASSERT_TRUE(server.listening);
    ControlClientChannel channel;
    ASSERT_EQ(channel.connect(server.path()), 0);
    ASSERT_TRUE(channel.readHello(10'000));
    for (uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(channel.send({id, "ask:", {}, std::nullopt, false}));
    ASSERT_TRUE(server.heldBecomes(1));
    auto heldAt = [&](size_t index) {
        std::lock_guard guard(server.lock);
        return server.held.at(index);
    };
    // Setting request 1 aside admits request 2 although nothing has been answered yet.
    heldAt(0).first->setAside(1);
    ASSERT_TRUE(server.heldBecomes(2));
    EXPECT_EQ(heldAt(1).second, 2u);

    // The set-aside reply goes while the second request is in hand.
    heldAt(0).first->reply(1, {});
    ControlReply reply;
    ASSERT_EQ(channel.readReply(10'000, reply), ControlClientChannel::Wait::reply);
    EXPECT_EQ(reply.id, 1u);
    std::this_thread::sleep_for(200ms);
    // Request 2 took the place that setting 1 aside had freed, so the late reply to 1 must not
    // free another.
    EXPECT_EQ(server.heldCount(), 2u) << "a third request was read while the second was in hand";
    heldAt(1).first->reply(2, {});
    ASSERT_TRUE(server.heldBecomes(3));
    EXPECT_EQ(heldAt(2).second, 3u);
    heldAt(2).first->reply(3, {});
    // This reads the reply to request 2, still unread; the next read gets the one to 3.
    ASSERT_EQ(channel.readReply(10'000, reply), ControlClientChannel::Wait::reply);
    ASSERT_EQ(channel.readReply(10'000, reply), ControlClientChannel::Wait::reply);
    EXPECT_EQ(reply.id, 3u);
}

TEST(ControlListenerFlow, APeerThatDoesNotReadIsDroppedWhileOthersAreServed) {
    // Replies go out on the loop thread here: one blocking send would stall everybody.
    ListenerUnderTest server({}, false, 8000);
    ASSERT_TRUE(server.listening);
    const int stubborn = rawControlClient(server.path());
    ASSERT_GE(stubborn, 0);
    bool dropped = false;
    // The client never reads, so 8000-byte replies pile up until it is dropped. The cap on ids
    // ends the loop if that never happens.
    for (uint64_t id = 1; !dropped && id < 100'000; ++id) {
        sendRawRequest(stubborn, id, "ask:");
        dropped = hungUp(stubborn, id % 64 == 0 ? 10 : 0);
    }
    EXPECT_TRUE(dropped) << "the service kept a connection whose replies pile up";
    EXPECT_TRUE(answersWithin(server.path(), 1s));
    ::close(stubborn);
}

// Each connection opened beyond the admitted ones must be refused for the one given reason: 4
// opened and 2 admitted make 2 refusals.
struct LimitCase {
    const char* name;
    ControlLimits limits;
    int opened;
    int admitted;
    ControlRefusal refusal;
};

class ControlListenerLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ControlListenerLimits, ConnectionsOverALimitAreClosedUnanswered) {
    const auto& limit = GetParam();
    ListenerUnderTest server(limit.limits);
    ASSERT_TRUE(server.listening);
    std::vector<std::unique_ptr<ControlClientChannel>> channels;
    int admitted = 0;
    for (int i = 0; i < limit.opened; ++i) {
        // The channels stay in the vector so that admitted connections remain open and keep
        // counting against the limit.
        channels.push_back(std::make_unique<ControlClientChannel>());
        ASSERT_EQ(channels.back()->connect(server.path()), 0);
        if (channels.back()->readHello(10'000)) ++admitted;
    }
    EXPECT_EQ(admitted, limit.admitted);
    {
        std::lock_guard guard(server.lock);
        ASSERT_EQ(server.refusals.size(), size_t(limit.opened - limit.admitted));
        for (auto refusal : server.refusals) EXPECT_EQ(refusal, limit.refusal) << caseName(refusal);
    }
    // With nobody admitted there is no place to free, and the same limit would turn the next
    // client away too.
    if (limit.admitted == 0) return;
    // A peer that left frees its place at once, even before the loop saw it go.
    channels.front().reset();
    EXPECT_TRUE(answersWithin(server.path(), 10s));
}

ControlLimits listenerLimits(size_t perUser, size_t total, size_t reserve = 64) {
    ControlLimits limits;
    limits.connectionsPerUser = perUser;
    limits.connections = total;
    limits.descriptorReserve = reserve;
    return limits;
}

// All clients share one user, so each case sets its own limit lowest: 2 per user under a total of
// 10, or a total of 3 under 10 per user. The last reserves 2^40 descriptors, more than a process
// can have, so nobody gets in.
INSTANTIATE_TEST_SUITE_P(Limits, ControlListenerLimits,
                         ::testing::Values(LimitCase{"perUser", listenerLimits(2, 10), 4, 2, ControlRefusal::userLimit},
                                           LimitCase{"total", listenerLimits(10, 3), 5, 3, ControlRefusal::totalLimit},
                                           LimitCase{"descriptors", listenerLimits(10, 10, size_t(1) << 40), 2, 0,
                                                     ControlRefusal::descriptors}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ControlListenerFlow, IdleConnectionsAreClosedAndBusyOnesKept) {
    ControlLimits limits;
    limits.idleTimeout = 300ms;
    ListenerUnderTest server(limits);
    ASSERT_TRUE(server.listening);
    const int idle = rawControlClient(server.path());
    ControlClientChannel busy;
    ASSERT_EQ(busy.connect(server.path()), 0);
    ASSERT_TRUE(busy.readHello(10'000));
    const auto start = std::chrono::steady_clock::now();
    bool idleClosed = false;
    // Runs for five idle timeouts. Until the idle client is seen closed, each round spends at most
    // about 100 ms watching it, which keeps the busy connection's pauses well under 300 ms.
    for (uint64_t id = 1; std::chrono::steady_clock::now() - start < 1500ms; ++id) {
        ControlReply reply;
        ASSERT_TRUE(busy.send({id, "ask:", {}, std::nullopt, false}));
        ASSERT_EQ(busy.readReply(10'000, reply), ControlClientChannel::Wait::reply) << "a busy connection was closed";
        idleClosed = idleClosed || hungUp(idle, 100);
    }
    EXPECT_TRUE(idleClosed || hungUp(idle, 10'000));
    ::close(idle);
}

}  // namespace
}  // namespace tessarine
