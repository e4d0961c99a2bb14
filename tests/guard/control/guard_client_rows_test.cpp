/*
 * Runs the real client code against scripted services inside the test process and checks which
 * result or failure comes out. One group of rows varies the size and content of replies, the other
 * leaves the client without an answer and moves a fake clock up to the time-out. An exchange first
 * fetches the status and then sends its request, so the script must answer the status before a
 * row's own reply is reached. The clock tests wait until the client's request or connection has
 * arrived before they advance time.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "guard/protocol/guard_json.h"
#include "platform/ipc/seqpacket_channel.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/fake_monotonic_clock.h"

namespace tessarine {
namespace {

using namespace guard_testing;

// An in-process stand-in for the service: this test binary (root, in a
// root-owned folder) passes the client's peer checks; its replies are scripted.
class ScriptedGuard {
public:
    // Builds the handlers before listening, since a client may connect as soon as listen()
    // succeeds. Requests are counted before they are answered, so silence can be scripted and
    // still be seen by awaitRequests().
    ScriptedGuard() {
        status_.instance = randomUuid();
        ControlListener::Handlers handlers;
        handlers.accept = [](const auto&) { return true; };
        handlers.ended = [](const auto&) {};
        handlers.request = [this](const std::shared_ptr<ControlConnection>& connection, ControlRequest request) {
            {
                // The lock covers just the count; waking the waiter and replying happen after it
                // is released, so a woken test does not run straight into a held lock.
                std::lock_guard guard(seenLock_);
                ++seen_[request.selector];
            }
            seenChanged_.notify_all();
            if (request.selector == "fetchStatusWithReply:") {
                // With no override, the status names this guard's own instance, the one a later
                // reply has to match.
                if (!silentStatus) connection->reply(request.id, statusBytes.value_or(encodeGuardRecord(status_)));
            } else if (reply) {
                connection->reply(request.id, *reply);
            }
        };
        listening_ = listener_.listen(folder_.file("control.sock"),
                                      {1, {"fetchStatusWithReply:", "updateMountedStorage:withReply:"}}, handlers) == 0;
    }
    bool listening() const { return listening_; }
    // Waits until `count` requests of `selector` have come in all.
    bool awaitRequests(const std::string& selector, int count) {
        // The predicate is checked under the lock the handler counts under, so a request that came
        // in before the wait is not missed. A selector not seen yet counts as 0. False means 30 s
        // of real time went by.
        std::unique_lock guard(seenLock_);
        return seenChanged_.wait_for(guard, std::chrono::seconds(30), [&] { return seen_[selector] >= count; });
    }
    const Uuid& instance() const { return status_.instance; }
    StorageGuardClientEndpoint endpoint(std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) const {
        StorageGuardClientEndpoint endpoint;
        endpoint.socketPath = folder_.file("control.sock");
        endpoint.serviceExecutable = ownExecutable();
        endpoint.firstReplyTimeout = timeout;
        endpoint.exchangeTimeout = timeout;
        return endpoint;
    }
    // A reply of exactly `size` bytes: the JSON record padded with spaces.
    static std::vector<uint8_t> paddedReply(const Uuid& instance, size_t size) {
        // JSON allows white space after the record, so padding changes the size but not the
        // content. A size below the record's own length would cut it short; the smallest used here
        // is 100.
        std::string text = R"({"instance":")" + instance.text() + R"(","accepted":false})";
        text.resize(size, ' ');
        return {text.begin(), text.end()};
    }

    // No value means the request stays unanswered, while an empty vector is a real reply of zero
    // bytes, as in the "empty" row. The handler reads this and statusBytes without seenLock_, so
    // tests change them between exchanges.
    std::optional<std::vector<uint8_t>> reply;
    std::optional<std::vector<uint8_t>> statusBytes;
    std::atomic<bool> silentStatus{false};

private:
    std::mutex seenLock_;
    std::condition_variable seenChanged_;
    std::map<std::string, int> seen_;
    TemporaryFolder folder_;
    StorageGuardStatus status_;
    // Declared after the state its request handler uses, so the listener is destroyed before the
    // counters, the folder and the scripted replies.
    ControlListener listener_;
    bool listening_ = false;
};

// One full exchange with the smallest JSON object as its body. It returns once the client has a
// result, so rows can run one after another on the same guard.
StorageGuardClientResult<std::vector<uint8_t>> exchangeRow(
    const ScriptedGuard& guard, std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
    return exchangeWithStorageGuard(guard.endpoint(timeout),
                                    {0, "updateMountedStorage:withReply:", {'{', '}'}, std::nullopt, false});
}

TEST(StorageGuardClientRows, ReplySizesAndInstances) {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root service";
    ScriptedGuard guard;
    ASSERT_TRUE(guard.listening());

    // The exact upper limit: 8192 bytes pass, and the first row below shows that one byte more is
    // refused.
    guard.reply = ScriptedGuard::paddedReply(guard.instance(), 8192);
    const auto largest = exchangeRow(guard);
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(largest))
        << caseName(std::get<StorageGuardClientFailure>(largest));
    EXPECT_EQ(std::get<std::vector<uint8_t>>(largest), *guard.reply) << "8192 bytes are handed over as received";

    struct Row {
        const char* name;
        std::vector<uint8_t> reply;
        StorageGuardClientFailure failure;
    };
    // The second row is well formed and small, and differs from an accepted reply in its instance:
    // a reply must come from the same instance as the status before it.
    const std::vector<Row> rows = {
        {"8193 bytes", ScriptedGuard::paddedReply(guard.instance(), 8193), StorageGuardClientFailure::invalidReply},
        {"another instance", ScriptedGuard::paddedReply(randomUuid(), 100), StorageGuardClientFailure::invalidReply},
        {"not JSON", {'x'}, StorageGuardClientFailure::invalidReply},
        {"empty", {}, StorageGuardClientFailure::invalidReply},
    };
    for (const auto& row : rows) {
        guard.reply = row.reply;
        const auto answer = exchangeRow(guard);
        ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(answer)) << row.name;
        EXPECT_EQ(std::get<StorageGuardClientFailure>(answer), row.failure) << row.name;
    }

    // Comes last because the override stays in place, and an exchange that starts with this status
    // would fail before reaching its own reply.
    guard.statusBytes = ScriptedGuard::paddedReply(guard.instance(), 8193);
    const auto oversizedStatus = fetchStorageGuardStatus(guard.endpoint());
    ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(oversizedStatus));
    EXPECT_EQ(std::get<StorageGuardClientFailure>(oversizedStatus), StorageGuardClientFailure::invalidReply);
}

// A transaction started on a fake clock: its result, once the completion ran.
template <class Value>
struct Outcome {
    // Shared with the completion, so a completion that runs late still has a promise to set. It
    // must be declared before the future taken from it. A second call of the completion would
    // throw, as a promise can be set once.
    std::shared_ptr<std::promise<StorageGuardClientResult<Value>>> promise =
        std::make_shared<std::promise<StorageGuardClientResult<Value>>>();
    std::future<StorageGuardClientResult<Value>> future = promise->get_future();
    auto completion() const {
        return [promise = promise](StorageGuardClientResult<Value> result) { promise->set_value(std::move(result)); };
    }
    // Nothing yet: the completion has not run (looked at for a moment of real time).
    bool pending() { return future.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout; }
    // Waited for far less than any real time-out: only the fake clock can have ended the wait.
    std::optional<StorageGuardClientFailure> failure() {
        // No value stands for two cases: the completion did not run within 5 s, or it ran with a
        // success. get() empties the future, so call this once per outcome.
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
        auto result = future.get();
        if (auto* failure = std::get_if<StorageGuardClientFailure>(&result)) return *failure;
        return std::nullopt;
    }
};

// The clock moves only once the client waits for its answer: a millisecond
// short of the time-out nothing has happened, at the time-out it is `timedOut`.
TEST(StorageGuardClientRows, SilenceTimesOutOnTheEndpointClock) {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root service";
    using namespace std::chrono_literals;
    ScriptedGuard guard;
    ASSERT_TRUE(guard.listening());
    auto endpoint = guard.endpoint();
    // The helper sets both time-outs to 10 s, so the endpoint's own defaults are put back and then
    // pinned by the assertions. The steps below rely on 10 s and 25 s.
    endpoint.firstReplyTimeout = StorageGuardClientEndpoint().firstReplyTimeout;
    endpoint.exchangeTimeout = StorageGuardClientEndpoint().exchangeTimeout;
    ASSERT_EQ(endpoint.firstReplyTimeout, 10s);
    ASSERT_EQ(endpoint.exchangeTimeout, 25s);
    auto clock = std::make_shared<FakeMonotonicClock>();
    endpoint.clock = clock;

    guard.silentStatus = true;
    Outcome<StorageGuardStatus> status;
    StorageGuardControlTransaction::start(endpoint, std::nullopt, status.completion());
    ASSERT_TRUE(guard.awaitRequests("fetchStatusWithReply:", 1));
    clock->advance(10s - 1ms);
    EXPECT_TRUE(status.pending()) << "status, a millisecond before its time-out";
    clock->advance(1ms);
    EXPECT_EQ(status.failure(), StorageGuardClientFailure::timedOut) << "status at 10 s";

    // The status comes at once; the request that follows it stays unanswered.
    // One time-out covers the whole exchange, past the 10 s of a status.
    guard.silentStatus = false;
    // Without a scripted reply the handler counts the update request but does not answer it.
    guard.reply.reset();
    Outcome<std::vector<uint8_t>> exchange;
    StorageGuardDataTransaction::exchange(
        endpoint, {0, "updateMountedStorage:withReply:", {'{', '}'}, std::nullopt, false}, exchange.completion());
    ASSERT_TRUE(guard.awaitRequests("updateMountedStorage:withReply:", 1));
    clock->advance(10s);
    EXPECT_TRUE(exchange.pending()) << "exchange at 10 s";
    // The steps add up from the start of this exchange: 10 s, then 24.999 s, then 25 s. The 10 s
    // the clock had already moved for the status do not count.
    clock->advance(15s - 1ms);
    EXPECT_TRUE(exchange.pending()) << "exchange, a millisecond before its time-out";
    clock->advance(1ms);
    EXPECT_EQ(exchange.failure(), StorageGuardClientFailure::timedOut) << "exchange at 25 s";
}

// A service that takes the connection but never says hello: setting up the
// connection counts against the first time-out.
TEST(StorageGuardClientRows, AMissingHelloTimesOutLikeAMissingStatus) {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root service";
    using namespace std::chrono_literals;
    TemporaryFolder folder;
    const std::string path = folder.file("control.sock");
    const int listening = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the last zero of the initialiser as
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here the kernel completes connections into the backlog by itself, so the client's
    // connect succeeds without an accept and it goes on to wait for a hello.
    ASSERT_EQ(::listen(listening, 4), 0);

    StorageGuardClientEndpoint endpoint;
    endpoint.socketPath = path;
    endpoint.serviceExecutable = ownExecutable();
    auto clock = std::make_shared<FakeMonotonicClock>();
    endpoint.clock = clock;
    Outcome<StorageGuardStatus> status;
    StorageGuardControlTransaction::start(endpoint, std::nullopt, status.completion());
    // The pending connection makes the listening socket readable; it is never accepted.
    pollfd pending{listening, POLLIN, 0};
    // Waits in real time until the client has connected; moving the clock earlier could put the
    // advance before the start of its wait.
    ASSERT_EQ(::poll(&pending, 1, 30'000), 1);
    clock->advance(10s - 1ms);
    EXPECT_TRUE(status.pending());
    clock->advance(1ms);
    EXPECT_EQ(status.failure(), StorageGuardClientFailure::timedOut);
    ::close(listening);
}

}  // namespace
}  // namespace tessarine
