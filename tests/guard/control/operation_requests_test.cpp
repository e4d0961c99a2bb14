/*
 * Sends prepare and end requests for file operations over control connections to a server living
 * in this process, and reads from the fixture's counters whether a request got as far as the
 * runtime. A prepare starts with a challenge, whose status supplies the instance and revision and
 * whose nonce the request must carry; it then travels as an encoded record beside an authorization
 * form. Some tests hold back the administrator's answer or the worker, which fixes the order in
 * which requests, answers and a disconnect take effect.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>

#include "platform/ipc/process_token.h"
#include "tests/guard/control/in_process_guard.h"
#include "tests/guard/control/mounted_runtime_access.h"

namespace tessarine {
namespace {

using guard_testing::InProcessGuard;
using guard_testing::InProcessGuardWithOperations;

constexpr const char* kPrepareSelector = "prepareFileOperation:authorization:withReply:";
constexpr const char* kEndSelector = "endFileOperation:withReply:";

// The identities are fixed numbers and not read from disk, so no file has to exist at `path` for
// the request to be built.
StorageGuardOperationSpec deletionOf(const std::string& path) {
    StorageGuardOperationSpec spec;
    spec.action = StorageGuardOperationSpec::Action::delete_;
    spec.sourcePath = path;
    spec.source = {1, 2, 0, 0};
    spec.sourceParent = {1, 3, 0, 0};
    return spec;
}

// Builds a request with nothing wrong in it, as long as `status` is still current and `challenge`
// unused; tests then break one part. The token is that of this process, which also holds the
// connection. If it cannot be had, the bytes stay empty.
StorageGuardOperationRequest prepareRequest(const StorageGuardStatus& status, const Uuid& challenge,
                                            const std::string& path) {
    const auto token = ProcessToken::current();
    std::vector<uint8_t> bytes;
    if (token) {
        const auto raw = token->bytes();
        bytes.assign(raw.begin(), raw.end());
    }
    return {status.instance, status.revision, challenge, bytes, deletionOf(path)};
}

// The descriptors of this process that are clients of the socket at `path`.
std::set<int> clientSocketsOf(const std::string& path) {
    std::set<int> sockets;
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (!descriptors) return sockets;
    while (const dirent* entry = ::readdir(descriptors)) {
        const int fd = std::atoi(entry->d_name);
        // Zeroed, so that `sun_path` ends in a null byte when it is compared as a string.
        sockaddr_un peer{};
        socklen_t length = sizeof(peer);
        // "." and ".." would come out of atoi as 0 and pass for descriptor 0; the descriptor of
        // the listing itself is gone once this returns.
        if (entry->d_name[0] == '.' || fd == ::dirfd(descriptors)) continue;
        // The server's accepted ends are in this process too, but their peer is a client that
        // bound no name, so the length stops before `sun_path` and they are left out.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sun_family == AF_UNIX &&
            length > offsetof(sockaddr_un, sun_path) && path == peer.sun_path)
            sockets.insert(fd);
    }
    ::closedir(descriptors);
    return sockets;
}

// Whether everything sent on `fd` has been read by the other end.
bool sentAllRead(int fd) {
    // Zero means that the other end has taken the bytes out of the socket, not that it has acted
    // on them.
    int unread = -1;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

// Each row breaks one condition of a prepare request with a fresh challenge;
// only the last breaks none, and only it reaches the runtime.
TEST_F(InProcessGuardWithOperations, PrepareConditionsAreCheckedBeforeTheRuntimeIsAsked) {
    auto channel = connect();
    const StorageGuardStatus status = challenge(*channel).status;
    ASSERT_TRUE(status.managedFileOperationsSupported);
    const std::string path = folder.file("x.tvc");
    using Form = std::optional<std::array<uint8_t, 32>>;
    struct Row {
        const char* name;
        // Applied to a request that is otherwise in order, so a refusal can come from this one
        // change.
        std::function<void(StorageGuardOperationRequest&)> change;
        Form form;
        bool reaches;
    };
    const Form perform = rootForm(kPerformFileOperationRight);
    // For example, with the status at revision 7 the stale row sends 8, and the ill-formed row
    // gives a deletion a destination, which only a move has use for.
    const std::vector<Row> rows = {
        {"another instance", [](auto& request) { request.instance = randomUuid(); }, perform, false},
        {"a stale revision", [](auto& request) { ++request.expectedRevision; }, perform, false},
        {"an ill-formed operation", [](auto& request) { request.operation.destinationPath = "/elsewhere/y.tvc"; },
         perform, false},
        {"a path that is not well formed", [](auto& request) { request.operation.sourcePath = "relative/x.tvc"; },
         perform, false},
        {"no approval", [](auto&) {}, std::nullopt, false},
        {"approval to modify the protection only", [](auto&) {}, rootForm(kModifyProtectionRight), false},
        {"approval made for another process", [](auto&) {}, rootForm(kPerformFileOperationRight, 1), false},
        {"nothing wrong", [](auto&) {}, perform, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = prepared;
        // The status is shared by all rows, but the nonce has to be new for each, or every row
        // after the first would be refused for its challenge alone.
        StorageGuardOperationRequest request = prepareRequest(status, challenge(*channel).nonce, path);
        row.change(request);
        const auto reply =
            ask<StorageGuardOperationReply>(*channel, kPrepareSelector, encodeGuardRecord(request), row.form);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->instance, status.instance);
        if (!row.reaches) {
            EXPECT_FALSE(reply->accepted);
            EXPECT_FALSE(reply->permit);
            EXPECT_FALSE(reply->consumed);
        }
        EXPECT_EQ(prepared - before, row.reaches ? 1 : 0);

        // Refused or not, the challenge is used up: the same request repaired is refused.
        StorageGuardOperationRequest repaired = prepareRequest(status, request.challenge, path);
        // Sent with the full approval whatever the row's own form was, so the used challenge is
        // the one thing left to refuse. After the last row the count stays at 1, which shows that
        // a prepare that got through cannot be replayed either.
        const auto again =
            ask<StorageGuardOperationReply>(*channel, kPrepareSelector, encodeGuardRecord(repaired), perform);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->accepted);
        EXPECT_EQ(prepared - before, row.reaches ? 1 : 0);
    }

    // A request that cannot be read never gets to the challenge, which stays for the next one.
    const Uuid kept = challenge(*channel).nonce;
    // The record breaks off inside its first key, so no nonce can be read from it.
    const auto unreadable = ask<StorageGuardOperationReply>(*channel, kPrepareSelector, {'{', '"'}, perform);
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(unreadable->accepted);
    const int before = prepared;
    ASSERT_TRUE(ask<StorageGuardOperationReply>(*channel, kPrepareSelector,
                                                encodeGuardRecord(prepareRequest(status, kept, path)), perform));
    EXPECT_EQ(prepared - before, 1);
}

// The service asks an administrator, who answers when the test says so.
class InProcessGuardWithOperationsAskingAPerson : public InProcessGuardWithOperations {
protected:
    // The constructor body runs after `person` is built and before SetUp.
    InProcessGuardWithOperationsAskingAPerson() { authority.approves = person.approves(); }
    guard_testing::HeldApprovals person;
};

TEST_F(InProcessGuardWithOperationsAskingAPerson, APrepareReachesTheRuntimeOnlyApprovedWithNothingChangedMeanwhile) {
    auto channel = connect();
    auto other = connect();
    const std::string path = folder.file("x.tvc");
    // The challenge is taken on the calling thread and only the prepare runs on another, because
    // `ask` does not return until the person has answered. The request is copied into the task, as
    // it is local to this lambda.
    auto prepare = [&] {
        const StorageGuardChallenge issued = challenge(*channel);
        const auto request = encodeGuardRecord(prepareRequest(issued.status, issued.nonce, path));
        return std::async(std::launch::async, [this, &channel, request] {
            return ask<StorageGuardOperationReply>(*channel, kPrepareSelector, request,
                                                   rootForm(kPerformFileOperationRight));
        });
    };
    auto declined = prepare();
    ASSERT_TRUE(person.answer(1, 0, false));
    const auto refusal = declined.get();
    ASSERT_TRUE(refusal);
    EXPECT_FALSE(refusal->accepted);
    EXPECT_EQ(prepared, 0);

    auto approved = prepare();
    ASSERT_TRUE(person.answer(2, 1, true));
    const auto permitted = approved.get();
    ASSERT_TRUE(permitted);
    EXPECT_EQ(prepared, 1);

    // Protection switched while the person thinks: the prepare finds another revision.
    auto stale = prepare();
    // Waiting for the third question before anything else is sent fixes the numbering: the prepare
    // is question 2, counted from 0, and the switch that follows is question 3.
    ASSERT_TRUE(testing::eventually([&] { return person.rightsAsked().size() == 3; }));
    const StorageGuardChallenge issued = challenge(*other);
    // A status without a wish counts as off, so the change asks for the opposite of what is set
    // and is a real one.
    const bool flipped = !issued.status.desiredEnabled.value_or(false);
    // Uses the second connection, since the first is still waiting for the reply to its prepare.
    auto switched =
        std::async(std::launch::async, [&] { return change(*other, issued.status, issued.nonce, flipped); });
    // Answered out of order: the switch must be saved before the prepare is approved. The other
    // way round the prepare would still find its own revision and go through.
    ASSERT_TRUE(person.answer(4, 3, true));
    ASSERT_EQ(resultOf(switched.get()), StorageGuardControlResult::saved);
    ASSERT_TRUE(person.answer(4, 2, true));
    const auto refused = stale.get();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->accepted);
    EXPECT_EQ(prepared, 1);
    // The stale prepare did put its question, so its refusal came after the approval and not
    // before it.
    EXPECT_EQ(person.rightsAsked(), (std::vector<std::string>{kPerformFileOperationRight, kPerformFileOperationRight,
                                                              kPerformFileOperationRight, kModifyProtectionRight}));
}

// The request has a current status, a fresh nonce and the right approval, so what it lacks is a
// runtime to go to. The client still gets a readable reply and not a dropped connection.
TEST_F(InProcessGuard, WithoutOperationHooksNoPrepareIsTaken) {
    auto channel = connect();
    const StorageGuardChallenge issued = challenge(*channel);
    EXPECT_FALSE(issued.status.managedFileOperationsSupported);
    const auto reply = ask<StorageGuardOperationReply>(
        *channel, kPrepareSelector,
        encodeGuardRecord(prepareRequest(issued.status, issued.nonce, folder.file("x.tvc"))),
        rootForm(kPerformFileOperationRight));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->accepted);
    EXPECT_FALSE(reply->permit);
}

// The prepare request is read while the worker is busy; its connection ends
// before the worker comes to it, so it finds the connection no longer live.
TEST_F(InProcessGuardWithOperations, APrepareWhoseConnectionEndedNeverReachesTheRuntime) {
    const std::string socket = folder.file("run/control.sock");
    auto busy = connect();
    // The sockets are listed before and after the second connect; what is new is the descriptor of
    // `leaving`, which the channel is not asked for.
    const std::set<int> earlier = clientSocketsOf(socket);
    auto leaving = connect();
    std::set<int> added = clientSocketsOf(socket);
    for (const int fd : earlier) added.erase(fd);
    ASSERT_EQ(added.size(), 1u);
    const int leavingSocket = *added.begin();

    const StorageGuardChallenge issued = challenge(*leaving);
    inspections.hold();
    // Sent straight through the channel because `ask` would wait for a reply that cannot come
    // while the inspection is held. The id is therefore counted up by hand.
    ASSERT_TRUE(busy->channel.send({++busy->id, "inspectFileOperation:withReply:",
                                    encodeGuardRecord(deletionOf(folder.file("x.tvc"))), std::nullopt, false}));
    ASSERT_TRUE(testing::eventually([this] { return inspections.reached(); })) << "the worker is held";
    const auto request = prepareRequest(issued.status, issued.nonce, folder.file("x.tvc"));
    ASSERT_TRUE(leaving->channel.send(
        {++leaving->id, kPrepareSelector, encodeGuardRecord(request), rootForm(kPerformFileOperationRight), false}));
    // Closing earlier could end the connection with the request still unread, and the test would
    // no longer cover a request that is already waiting for the worker.
    ASSERT_TRUE(testing::eventually([&] { return sentAllRead(leavingSocket); })) << "the server has the request";
    leaving.reset();
    // The disconnect has to be noted while the worker is still held; released sooner, the worker
    // could reach the prepare on a live connection.
    ASSERT_TRUE(testing::eventually([this] { return disconnected == 1; }));

    inspections.release();
    ControlReply reply;
    // The inspection's reply shows that the worker is moving again, but says nothing yet about the
    // prepare queued behind it.
    ASSERT_EQ(busy->channel.readReply(10'000, reply), ControlClientChannel::Wait::reply);
    server->currentStatus();  // the worker has taken every earlier request
    EXPECT_EQ(prepared, 0);
    EXPECT_EQ(StorageGuardMountedRuntimeAccess::operationCaptureCount(*runtime), 0u);
}

// Neither the instance nor the permit is known to anyone, yet the end reaches the runtime, which
// turns it down. The reply carries the server's own instance and not the one that was sent.
TEST_F(InProcessGuardWithOperations, AnEndIsForwardedWhateverItsInstance) {
    auto channel = connect();
    const Uuid instance = challenge(*channel).status.instance;
    const auto stale = ask<StorageGuardOperationReply>(
        *channel, kEndSelector, encodeGuardRecord(StorageGuardOperationEnd{randomUuid(), randomUuid()}));
    ASSERT_TRUE(stale);
    EXPECT_EQ(finished, 1) << "the runtime decides";
    EXPECT_EQ(stale->instance, instance);
    EXPECT_FALSE(stale->accepted);

    // An empty array where a record is expected; the count stays at 1 because decoding fails
    // before anything is forwarded.
    const auto unreadable = ask<StorageGuardOperationReply>(*channel, kEndSelector, {'[', ']'});
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(unreadable->accepted);
    EXPECT_EQ(finished, 1) << "what cannot be read is refused by the server";
}

}  // namespace
}  // namespace tessarine
