#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "app/protection/socket_guard_mount_transport.h"
#include "app/protection/storage_guard_mount_preparation.h"
#include "app/protection/transport_guard_volume_operations.h"
#include "app/runtime/clock.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "tests/app/protection/scripted_status_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using namespace protection_testing;
using namespace std::chrono_literals;
using Failure = StorageGuardClientFailure;

constexpr const char* kWaiting = "Mount preparation waiting for index";
constexpr const char* kIndexReady = "Mount preparation index ready";
constexpr const char* kMismatch = "Mount reservation reply refused or mismatched";

// The live transport whose status fetch first advances the manual clock by `cost`.
class CostlyStatusTransport final : public StorageGuardMountTransport {
public:
    CostlyStatusTransport(StorageGuardClientEndpoint endpoint, std::shared_ptr<ManualClock> clock,
                          const Clock::Duration& cost)
        : live_(std::move(endpoint), clock), clock_(std::move(clock)), cost_(cost) {}

    QCoro::Task<StorageGuardStatus> status() override {
        clock_->advance(cost_);
        return live_.status();
    }
    QCoro::Task<std::vector<uint8_t>> exchange(ControlRequest request) override {
        return live_.exchange(std::move(request));
    }
    Clock& clock() override { return *clock_; }

private:
    SocketGuardMountTransport live_;
    std::shared_ptr<ManualClock> clock_;
    const Clock::Duration& cost_;
};

class MountPreparation : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the client accepts only a root service";
        ASSERT_TRUE(server.listening());
    }

    // The live exchanges against the scripted server; each status fetch
    // costs `fetchCost` of the fake clock's time.
    std::shared_ptr<StorageGuardMountTransport> transport() {
        return std::make_shared<CostlyStatusTransport>(server.endpoint(), clock, fetchCost);
    }
    Ending<StorageGuardMountLease> reserve(bool readOnlySource = true, std::stop_token stop = {}) {
        StorageGuardMountPreparation preparation{readOnlySource, transport()};
        return awaitEnding(preparation.run(path, stop));
    }
    std::vector<std::string> lines() const { return log.messages(kGuardMountPreparationCategory); }
    size_t count(const std::string& line) const {
        const auto written = lines();
        return size_t(std::count(written.begin(), written.end(), line));
    }

    ScriptedStatusServer server;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Clock::Duration fetchCost = 0ns;
    UnifiedLogCapture log;
    Uuid instance = randomUuid();
    std::string path = "/srv/storages/Ledger.tvc";
};

TEST_F(MountPreparation, WaitsOnlyForAnIndexBeingPreparedAndReservesOnTheLastInstance) {
    struct Row {
        const char* name;
        std::vector<StorageGuardStatus> statuses;
        int waits;  // sleeps before the reservation
    };
    StorageGuardStatus disabled = readyStatus(instance);
    disabled.readiness = StorageGuardReadiness::disabled;
    disabled.desiredEnabled = false;
    disabled.appliedEnabled = std::nullopt;
    const std::vector<Row> rows = {
        {"ready at once", {readyStatus(instance)}, 0},
        {"prepared after three polls",
         {preparingStatus(instance), preparingStatus(instance), preparingStatus(instance), readyStatus(instance)},
         3},
        {"disabled counts as ready", {disabled}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedStatusServer fresh;
        ASSERT_TRUE(fresh.listening());
        fresh.script(row.statuses);
        UnifiedLogCapture capture;
        auto clockOfRow = std::make_shared<ManualClock>();
        StorageGuardMountPreparation preparation{
            true, std::make_shared<SocketGuardMountTransport>(fresh.endpoint(), clockOfRow)};
        const auto ending = awaitEnding(preparation.run(path));
        ASSERT_TRUE(ending.done);
        ASSERT_TRUE(ending.value) << (ending.failure ? caseName(*ending.failure) : "no failure");

        const auto requests = fresh.mountRequests();
        ASSERT_EQ(requests.size(), 1u) << "one reservation is sent";
        const auto& request = requests[0];
        EXPECT_EQ(request.action, StorageGuardMountRequest::Action::reserve);
        EXPECT_EQ(request.instance, instance);
        EXPECT_EQ(request.path, path);
        EXPECT_EQ(request.readOnlySource, true);
        EXPECT_FALSE(request.mountPoint);
        EXPECT_FALSE(request.expected);
        EXPECT_EQ(*ending.value, ScriptedStatusServer::leaseFor(request)) << "the lease of the reply is returned";

        EXPECT_EQ(clockOfRow->sleeps(), std::vector<Clock::Duration>(size_t(row.waits), 100ms));
        // The waits, then the status of the reservation's own connection.
        EXPECT_EQ(fresh.statusFetches(), row.waits + 2);
        const auto written = capture.messages(kGuardMountPreparationCategory);
        const std::vector<std::string> announced = {kWaiting, kIndexReady};
        EXPECT_EQ(written, row.waits ? announced : std::vector<std::string>{});
    }

    // Two reservations of one path never share a lease identifier.
    server.script({readyStatus(instance)});
    const auto first = reserve();
    const auto second = reserve();
    ASSERT_TRUE(first.value && second.value);
    EXPECT_NE(first.value->lease, second.value->lease);
}

TEST_F(MountPreparation, RefusesAtOnceWhatWillNotBecomeReady) {
    struct Row {
        const char* name;
        StorageGuardStatus status;
        const char* line;
    };
    StorageGuardStatus working = readyStatus(instance);
    working.directoryIndexReady = false;
    StorageGuardStatus unsettled = preparingStatus(instance);
    unsettled.appliedEnabled = false;
    StorageGuardStatus unapplied = preparingStatus(instance);
    unapplied.appliedEnabled = std::nullopt;
    StorageGuardStatus protectionOff = readyStatus(instance);
    protectionOff.openStorageProtectionAlwaysOn = false;
    const std::vector<Row> rows = {
        {"working without its index", working, "Mount preparation refused: readiness=working"},
        {"desired and applied differ", unsettled, "Mount preparation refused: readiness=preparingIndex"},
        {"nothing applied yet", unapplied, "Mount preparation refused: readiness=preparingIndex"},
        {"protection not always on", protectionOff, "Mount preparation refused: readiness=working"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedStatusServer fresh;
        ASSERT_TRUE(fresh.listening());
        fresh.script({row.status});
        UnifiedLogCapture capture;
        auto clockOfRow = std::make_shared<ManualClock>();
        StorageGuardMountPreparation preparation{
            true, std::make_shared<SocketGuardMountTransport>(fresh.endpoint(), clockOfRow)};
        const auto ending = awaitEnding(preparation.run(path));
        ASSERT_TRUE(ending.done);
        EXPECT_EQ(ending.failure, Failure::unavailable);
        EXPECT_EQ(capture.messages(kGuardMountPreparationCategory), std::vector<std::string>{row.line});
        EXPECT_TRUE(clockOfRow->sleeps().empty()) << "no waiting";
        EXPECT_EQ(fresh.statusFetches(), 1);
        EXPECT_TRUE(fresh.mountRequests().empty());
    }
}

TEST_F(MountPreparation, AnotherInstanceDuringTheWaitIsAnInvalidReply) {
    server.script({preparingStatus(instance), preparingStatus(randomUuid())});
    const auto ending = reserve();
    EXPECT_EQ(ending.failure, Failure::invalidReply);
    EXPECT_EQ(lines(), (std::vector<std::string>{kWaiting, "Mount preparation refused: guard instance changed"}));
    EXPECT_TRUE(server.mountRequests().empty());
}

TEST_F(MountPreparation, GivesUpOnTheFirstCheckAfterTheDeadlineWithoutSleepingPastIt) {
    server.script({preparingStatus(instance)});
    fetchCost = 30ms;
    const auto start = clock->now();
    const auto ending = reserve();
    EXPECT_EQ(ending.failure, Failure::timedOut);
    EXPECT_EQ(lines(), (std::vector<std::string>{kWaiting, "Mount preparation refused: index readiness deadline"}));
    EXPECT_TRUE(server.mountRequests().empty());

    // Replays the wait: every fetch costs 30 ms, then the sleep asked for.
    const auto& sleeps = clock->sleeps();
    ASSERT_FALSE(sleeps.empty());
    Clock::Duration elapsed = 0ns;
    for (size_t index = 0; index < sleeps.size(); ++index) {
        elapsed += fetchCost;
        EXPECT_LT(elapsed, 5s) << "a check before the deadline goes on waiting";
        if (index + 1 < sleeps.size()) {
            EXPECT_EQ(sleeps[index], 100ms);
        }
        elapsed += sleeps[index];
        EXPECT_LE(elapsed, 5s) << "no sleep ends after the deadline";
    }
    EXPECT_LT(sleeps.back(), 100ms) << "the last sleep is shortened";
    EXPECT_EQ(elapsed, 5s);
    EXPECT_EQ(clock->now() - start, 5s + fetchCost) << "refused on the first check after the deadline";
    EXPECT_EQ(server.statusFetches(), int(sleeps.size()) + 1);
}

TEST_F(MountPreparation, CancellationDuringASleepEndsTheWait) {
    server.script({preparingStatus(instance)});
    std::stop_source stop;
    StorageGuardMountPreparation preparation{true, transport()};
    Ending<StorageGuardMountLease> ending;
    auto recording = recordEnding(preparation.run(path, stop.get_token()), ending);
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingSleeps() > 0 || ending.done; }));
    ASSERT_FALSE(ending.done);
    const int fetches = server.statusFetches();
    stop.request_stop();
    ASSERT_TRUE(pumpUntil([&] { return ending.done; }));
    EXPECT_TRUE(ending.cancelled);
    EXPECT_FALSE(ending.failure);
    EXPECT_EQ(server.statusFetches(), fetches) << "no fetch after the cancellation";
    EXPECT_TRUE(server.mountRequests().empty());

    // Cancelled before it starts: nothing is asked at all.
    const int before = server.statusFetches();
    const auto early = reserve(true, stop.get_token());
    EXPECT_TRUE(early.cancelled);
    EXPECT_EQ(server.statusFetches(), before);
}

TEST_F(MountPreparation, ReadOnlySourceNeedsReaderProtectionBeforeAnythingIsSent) {
    StorageGuardStatus status = readyStatus(instance);
    status.readerOpenProtectionSupported = false;
    server.script({status});
    const auto readOnly = reserve(true);
    EXPECT_EQ(readOnly.failure, Failure::unavailable);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(server.statusFetches(), 1) << "no exchange was opened";
    EXPECT_TRUE(server.mountRequests().empty());

    const auto writable = reserve(false);
    ASSERT_TRUE(writable.value) << "a writable source does not need it";
    EXPECT_EQ(server.mountRequests().at(0).readOnlySource, false);
}

TEST_F(MountPreparation, ReservationRepliesAreCheckedFieldByField) {
    using Answer = ScriptedStatusServer::MountAnswer;
    struct Row {
        const char* name;
        Answer answer;
        bool readOnlySource;
        bool accepted;
    };
    const auto withLease = [](auto change) -> Answer {
        return [change](const StorageGuardMountRequest& request) {
            StorageGuardMountReply reply{request.instance, ScriptedStatusServer::leaseFor(request), true};
            change(reply);
            return encodeGuardRecord(reply);
        };
    };
    const std::vector<Row> rows = {
        {"as asked", withLease([](auto&) {}), true, true},
        {"without readerProtected", withLease([](auto& reply) { reply.lease->readerProtected.reset(); }), true, false},
        {"readerProtected false", withLease([](auto& reply) { reply.lease->readerProtected = false; }), true, false},
        {"writable source without readerProtected",
         withLease([](auto& reply) { reply.lease->readerProtected.reset(); }), false, true},
        {"foreign lease identifier", withLease([](auto& reply) { reply.lease->lease = randomUuid(); }), true, false},
        {"lease of another instance", withLease([](auto& reply) { reply.lease->instance = randomUuid(); }), true,
         false},
        {"refused", withLease([](auto& reply) { reply.accepted = false; }), true, false},
        {"without lease", withLease([](auto& reply) { reply.lease.reset(); }), true, false},
        {"not a mount reply",
         [](const StorageGuardMountRequest& request) {
             return bytesOf(R"({"instance":")" + request.instance.text() + R"(","accepted":"yes"})");
         },
         true, false},
    };
    server.script({readyStatus(instance)});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.answerMounts(row.answer);
        UnifiedLogCapture capture;
        const auto ending = reserve(row.readOnlySource);
        ASSERT_TRUE(ending.done);
        EXPECT_EQ(bool(ending.value), row.accepted);
        const auto written = capture.messages(kGuardMountPreparationCategory);
        if (row.accepted) {
            EXPECT_TRUE(written.empty());
        } else {
            EXPECT_EQ(ending.failure, Failure::invalidReply);
            EXPECT_EQ(written, std::vector<std::string>{kMismatch});
        }
    }
}

TEST_F(MountPreparation, UpdatesNameTheLeaseAndIgnoreTheLeaseOfTheReply) {
    server.script({readyStatus(instance)});
    const StorageGuardMountLease lease{instance, randomUuid(), StorageGuardNodeID{64769, 4242, 1700000000, 5}, true};
    struct Row {
        const char* name;
        ScriptedStatusServer::MountAnswer answer;
        bool accepted;
    };
    const auto reply = [](bool accepted, bool withLease) -> ScriptedStatusServer::MountAnswer {
        return [accepted, withLease](const StorageGuardMountRequest& request) {
            StorageGuardMountReply answer{request.instance, std::nullopt, accepted};
            if (withLease) answer.lease = StorageGuardMountLease{request.instance, randomUuid(), {1, 2, 3, 4}, false};
            return encodeGuardRecord(answer);
        };
    };
    const std::vector<Row> rows = {
        {"accepted, another lease named", reply(true, true), true},
        {"accepted, no lease", reply(true, false), true},
        {"refused", reply(false, true), false},
        {"empty", [](const auto&) { return std::vector<uint8_t>{}; }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.answerMounts(row.answer);
        const size_t sent = server.mountRequests().size();
        for (auto action : {StorageGuardMountRequest::Action::activate, StorageGuardMountRequest::Action::release}) {
            const bool activate = action == StorageGuardMountRequest::Action::activate;
            StorageGuardMountUpdate update{
                action, activate ? std::optional<std::string>("/media/u/Ledger") : std::nullopt, transport()};
            const auto ending = awaitEnding(update.run(lease));
            ASSERT_TRUE(ending.done);
            EXPECT_EQ(ending.succeeded, row.accepted);
            if (!row.accepted) {
                EXPECT_EQ(ending.failure, Failure::invalidReply);
            }
        }
        const auto requests = server.mountRequests();
        ASSERT_EQ(requests.size(), sent + 2);
        for (size_t index = sent; index < requests.size(); ++index) {
            const auto& request = requests[index];
            EXPECT_EQ(request.instance, lease.instance);
            EXPECT_EQ(request.lease, lease.lease);
            EXPECT_FALSE(request.path);
            EXPECT_FALSE(request.readOnlySource);
            ASSERT_TRUE(request.expected);
            EXPECT_TRUE(request.expected->sameInEveryField(lease.node));
        }
        EXPECT_EQ(requests[sent].action, StorageGuardMountRequest::Action::activate);
        EXPECT_EQ(requests[sent].mountPoint, "/media/u/Ledger");
        EXPECT_EQ(requests[sent + 1].action, StorageGuardMountRequest::Action::release);
        EXPECT_FALSE(requests[sent + 1].mountPoint);
    }
    EXPECT_TRUE(lines().empty()) << "updates write no log line of their own";
}

TEST_F(MountPreparation, VolumeOperationsLogTheCauseAndThrowItUnchanged) {
    StorageGuardStatus working = readyStatus(instance);
    working.directoryIndexReady = false;
    server.script({working});
    TransportGuardVolumeOperations operations(transport(), true);
    const auto reserved = awaitEnding(operations.guardReserve(path));
    EXPECT_EQ(reserved.failure, Failure::unavailable);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Mount preparation refused: readiness=working",
                                                 "Mount reservation failed; reason=unavailable"}));

    server.script({readyStatus(instance)});
    const auto granted = awaitEnding(operations.guardReserve(path));
    ASSERT_TRUE(granted.value && *granted.value);
    const StorageGuardMountLease lease = **granted.value;
    EXPECT_EQ(server.mountRequests().back().readOnlySource, true);

    const auto activated = awaitEnding(operations.guardActivate(lease, "/media/u/Ledger"));
    EXPECT_TRUE(activated.succeeded);
    EXPECT_EQ(server.mountRequests().back().mountPoint, "/media/u/Ledger");

    server.answerMounts([](const StorageGuardMountRequest& request) {
        return encodeGuardRecord(StorageGuardMountReply{request.instance, std::nullopt, false});
    });
    const auto released = awaitEnding(operations.guardRelease(lease));
    EXPECT_EQ(released.failure, Failure::invalidReply);
    EXPECT_EQ(server.mountRequests().back().action, StorageGuardMountRequest::Action::release);
    EXPECT_EQ(lines().back(), "Mount release failed; reason=invalidReply");
}

TEST_F(MountPreparation, TheExchangesResumeOnTheMainActorAndThrowTheirFailures) {
    server.script({readyStatus(instance)});
    StorageGuardClientEndpoint nowhere = server.endpoint();
    nowhere.socketPath += ".absent";
    struct Seen {
        bool statusOnMainActor = false;
        bool exchangeOnMainActor = false;
        std::optional<Uuid> instance;
        std::optional<Failure> failure;
        bool done = false;
    } seen;
    const auto body = [&]() -> QCoro::Task<> {
        auto fetching = statusAsync(server.endpoint());
        const StorageGuardStatus status = co_await std::move(fetching);
        seen.statusOnMainActor = isOnMainActor();
        seen.instance = status.instance;
        StorageGuardMountRequest request{
            status.instance, randomUuid(), StorageGuardMountRequest::Action::reserve, path, {}, {}, true};
        auto exchanging = exchangeAsync(
            server.endpoint(), {0, "updateMountedStorage:withReply:", encodeGuardRecord(request), std::nullopt, false});
        co_await std::move(exchanging);
        seen.exchangeOnMainActor = isOnMainActor();
        try {
            auto failing = statusAsync(nowhere);
            co_await std::move(failing);
        } catch (Failure failure) {
            seen.failure = failure;
        }
        seen.done = true;
    };
    auto running = body();
    ASSERT_TRUE(pumpUntil([&] { return seen.done; }));
    EXPECT_TRUE(seen.statusOnMainActor);
    EXPECT_TRUE(seen.exchangeOnMainActor);
    EXPECT_EQ(seen.instance, instance);
    EXPECT_EQ(seen.failure, Failure::unavailable);
}

}  // namespace
}  // namespace tessarine
