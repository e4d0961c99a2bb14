#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "guard/protocol/guard_json.h"
#include "platform/ipc/seqpacket_channel.h"
#include "tests/guard/control/running_guard.h"

namespace tessarine {
namespace {

using namespace guard_testing;

// An in-process stand-in for the service: this test binary (root, in a
// root-owned folder) passes the client's peer checks; its replies are scripted.
class ScriptedGuard {
public:
    ScriptedGuard() {
        status_.instance = Uuid::random();
        ControlListener::Handlers handlers;
        handlers.accept = [](const auto&) { return true; };
        handlers.ended = [](const auto&) {};
        handlers.request = [this](const std::shared_ptr<ControlConnection>& connection, ControlRequest request) {
            if (request.selector == "fetchStatusWithReply:") {
                if (!silentStatus) connection->reply(request.id, statusBytes.value_or(encodeGuardRecord(status_)));
            } else if (reply) {
                connection->reply(request.id, *reply);
            }
        };
        listening_ = listener_.listen(folder_.file("control.sock"),
                                      {1, {"fetchStatusWithReply:", "updateMountedStorage:withReply:"}}, handlers) == 0;
    }
    bool listening() const { return listening_; }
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
        std::string text = R"({"instance":")" + instance.text() + R"(","accepted":false})";
        text.resize(size, ' ');
        return {text.begin(), text.end()};
    }

    std::optional<std::vector<uint8_t>> reply;
    std::optional<std::vector<uint8_t>> statusBytes;
    std::atomic<bool> silentStatus{false};

private:
    TemporaryFolder folder_;
    StorageGuardStatus status_;
    ControlListener listener_;
    bool listening_ = false;
};

StorageGuardClientResult<std::vector<uint8_t>> exchangeRow(
    const ScriptedGuard& guard, std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
    return exchangeWithStorageGuard(guard.endpoint(timeout),
                                    {0, "updateMountedStorage:withReply:", {'{', '}'}, std::nullopt, false});
}

TEST(StorageGuardClientRows, ReplySizesInstancesAndSilence) {
    if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root service";
    ScriptedGuard guard;
    ASSERT_TRUE(guard.listening());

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
    const std::vector<Row> rows = {
        {"8193 bytes", ScriptedGuard::paddedReply(guard.instance(), 8193), StorageGuardClientFailure::invalidReply},
        {"another instance", ScriptedGuard::paddedReply(Uuid::random(), 100), StorageGuardClientFailure::invalidReply},
        {"not JSON", {'x'}, StorageGuardClientFailure::invalidReply},
        {"empty", {}, StorageGuardClientFailure::invalidReply},
    };
    for (const auto& row : rows) {
        guard.reply = row.reply;
        const auto answer = exchangeRow(guard);
        ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(answer)) << row.name;
        EXPECT_EQ(std::get<StorageGuardClientFailure>(answer), row.failure) << row.name;
    }

    guard.reply.reset();
    const auto silent = exchangeRow(guard, std::chrono::milliseconds(200));
    ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(silent));
    EXPECT_EQ(std::get<StorageGuardClientFailure>(silent), StorageGuardClientFailure::timedOut);

    guard.statusBytes = ScriptedGuard::paddedReply(guard.instance(), 8193);
    const auto oversizedStatus = fetchStorageGuardStatus(guard.endpoint());
    ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(oversizedStatus));
    EXPECT_EQ(std::get<StorageGuardClientFailure>(oversizedStatus), StorageGuardClientFailure::invalidReply);

    guard.silentStatus = true;
    const auto silentStatus = fetchStorageGuardStatus(guard.endpoint(std::chrono::milliseconds(200)));
    ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(silentStatus));
    EXPECT_EQ(std::get<StorageGuardClientFailure>(silentStatus), StorageGuardClientFailure::timedOut);
}

}  // namespace
}  // namespace tessarine
