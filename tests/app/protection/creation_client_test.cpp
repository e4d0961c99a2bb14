// The creation client against a stand-in service: what it sends, and what
// it makes of each answer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/protection/storage_guard_creation_client.h"
#include "base/errors/platform_error.h"
#include "platform/ipc/process_token.h"
#include "platform/random/random_uuid.h"
#include "tests/app/protection/scripted_control_server.h"
#include "tests/support/fake_monotonic_clock.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using protection_testing::ScriptedControlServer;

// Has everything the client asks for before it begins. The refusal test below switches off
// exfatCreationOwnershipSupported and directoryIndexReady one at a time.
StorageGuardStatus creationStatusReady() {
    StorageGuardStatus status;
    status.instance = Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();
    status.desiredEnabled = status.appliedEnabled = true;
    status.backendConnected = status.subscriptionsVerified = status.productionPolicyInstalled = true;
    status.directoryIndexReady = status.openStorageProtectionAlwaysOn = true;
    status.readiness = StorageGuardReadiness::working;
    status.exfatCreationOwnershipSupported = true;
    return status;
}

// The failure a call threw: its client failure, or its POSIX code.
std::string creationFailureOf(const std::function<void()>& call) {
    // Other exception types are not turned into a word. On the helper thread below, one of those
    // would end the whole program.
    try {
        call();
        return "none";
    } catch (StorageGuardClientFailure failure) {
        return caseName(failure);
    } catch (const PlatformError& error) {
        return "posix " + std::to_string(error.errorCode());
    }
}

// The client blocks: its calls run on a thread of their own.
void creationOffMainThread(const std::function<void()>& body) {
    // Joined at once, so the body may refer to the test's locals. A failed ASSERT inside it leaves
    // only the body, not the test function that started it.
    std::thread([&] { EXPECT_EQ(creationFailureOf(body), "none") << "thrown out of the test"; }).join();
}

// Sets up a service that agrees to everything, an open new.tvc and its open folder. Tests replace
// single answers before they make the client act, and the replies share the fields below, so
// instance, claim and permit match across messages.
class CreationClientStandIn : public ::testing::Test {
protected:
    CreationClientStandIn() {
        server.script({creationStatusReady()});
        server.answerWith("claimCreatedStorage:file:withReply:", StorageGuardCreationClaimReply{instance, claimID});
        // Expiry is counted on the same fake clock that the endpoint receives below. A permit
        // stamped from the real clock would have no relation to what the client compares it with.
        answerPermit(uint64_t(clock->now().count()) + 10'000'000'000ull);
        answerEnd(true);
        server.answerWith("releaseCreatedStorage:withReply:",
                          StorageGuardOperationReply{instance, std::nullopt, true, false});
        endpoint = server.endpoint();
        endpoint.clock = clock;
        fd = ::open(folder.file("new.tvc").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    // Closes whatever fd holds by then, since the removal test opens a new file for each row. The
    // folder is a member and so goes after this body, when both descriptors are closed.
    ~CreationClientStandIn() override {
        ::close(fd);
        ::close(directory);
    }
    void answerPermit(uint64_t expires) {
        server.answerWith("prepareCreationCleanup:withReply:",
                          StorageGuardOperationReply{instance, StorageGuardOperationPermit{instance, permitID, expires},
                                                     true, false});
    }
    // Here consumed is the service's word on whether the permit was used. Tests set it against
    // what really happened to the file.
    void answerEnd(bool consumed) {
        server.answerWith("endFileOperation:withReply:",
                          StorageGuardOperationReply{instance, std::nullopt, true, consumed});
    }
    // A client that has begun and claimed new.tvc.
    std::unique_ptr<StorageGuardCreationClient> claimed() {
        auto client = std::make_unique<StorageGuardCreationClient>(endpoint);
        client->begin();
        client->claim(fd, folder.file("new.tvc"));
        return client;
    }
    // Uses lstat, so a symbolic link counts as present even if its target is gone.
    bool exists(const std::string& name) {
        struct stat status {};
        return ::lstat(folder.file(name).c_str(), &status) == 0;
    }

    ScriptedControlServer server{
        {"fetchStatusWithReply:", "claimCreatedStorage:file:withReply:", "prepareCreationCleanup:withReply:",
         "endFileOperation:withReply:", "releaseCreatedStorage:withReply:"}};
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    // Must equal the instance in the scripted status, as the client compares the replies with the
    // service it began with.
    Uuid instance = creationStatusReady().instance;
    Uuid claimID = randomUuid();
    Uuid permitID = randomUuid();
    StorageGuardClientEndpoint endpoint;
    testing::TemporaryFolder folder;
    int fd = -1;
    int directory = -1;
};

TEST_F(CreationClientStandIn, AClaimCarriesItsDescriptorAndAReleaseClosesTheConnection) {
    creationOffMainThread([&] {
        auto client = claimed();
        EXPECT_EQ(client->claimID(), claimID);
        const auto requests = server.requests();
        // One request, although begin has also fetched the status: the server counts status
        // fetches apart from these.
        ASSERT_EQ(requests.size(), 1u);
        const auto request = decodeGuardRecord<StorageGuardCreationClaimRequest>(requests[0].data);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->instance, instance);
        EXPECT_EQ(request->path, folder.file("new.tvc"));
        const auto token = ProcessToken::current()->bytes();
        EXPECT_EQ(request->peerAuditToken, std::vector<uint8_t>(token.begin(), token.end()));
        // A client takes one claim. A second claim or a second begin is a conflict and must not
        // disturb the claim already held, which the release below still gives back.
        EXPECT_EQ(creationFailureOf([&] { client->claim(fd, folder.file("new.tvc")); }), "conflict");
        EXPECT_EQ(creationFailureOf([&] { client->begin(); }), "conflict");
        client->release();
        EXPECT_TRUE(client->finished());
        EXPECT_EQ(server.requestsOf("releaseCreatedStorage:withReply:"), 1u);
        // Releasing again is allowed and silent, and the request count stays at 1.
        EXPECT_EQ(creationFailureOf([&] { client->release(); }), "none");
        EXPECT_EQ(server.requestsOf("releaseCreatedStorage:withReply:"), 1u);
    });
}

TEST_F(CreationClientStandIn, BeginAndClaimRefuseWhatTheServiceDoesNotOffer) {
    creationOffMainThread([&] {
        StorageGuardStatus unsupported = creationStatusReady();
        unsupported.exfatCreationOwnershipSupported = false;
        StorageGuardStatus unready = creationStatusReady();
        unready.directoryIndexReady = false;
        // After a refused begin the client has no session to claim on, so claim is a conflict,
        // while release has nothing to give back and must not throw.
        for (const auto& status : {unsupported, unready}) {
            server.script({status});
            StorageGuardCreationClient client(endpoint);
            EXPECT_EQ(creationFailureOf([&] { client.begin(); }), "unavailable");
            EXPECT_EQ(creationFailureOf([&] { client.claim(fd, folder.file("new.tvc")); }), "conflict");
            EXPECT_EQ(creationFailureOf([&] { client.release(); }), "none");
        }
        server.script({creationStatusReady()});
        server.answerWith("claimCreatedStorage:file:withReply:",
                          StorageGuardCreationClaimReply{instance, std::nullopt});
        StorageGuardCreationClient refused(endpoint);
        refused.begin();
        EXPECT_EQ(creationFailureOf([&] { refused.claim(fd, folder.file("new.tvc")); }), "invalidReply");
        EXPECT_FALSE(refused.claimID());
        // Counted over the whole test, so it covers the two clients refused at begin as well as
        // the one whose claim reply had no id.
        EXPECT_EQ(server.requestsOf("releaseCreatedStorage:withReply:"), 0u);
    });
}

TEST_F(CreationClientStandIn, RemovalUnlinksOnlyTheCheckedFileAndHoldsTheServiceToItsAnswer) {
    creationOffMainThread([&] {
        struct Row {
            const char* what;
            // Runs after the claim and before the removal, which is the gap in which a file could
            // be swapped.
            std::function<void(const std::string& folderPath)> prepare;
            std::string name;
            bool consumed;
            std::string failure;
            bool removed;
        };
        // Two things are compared: what the client did to the file and what the service says of
        // the permit. If they agree, a refused name gives EIO; if they differ, the result is
        // invalidReply. The name ".." shows both, with EIO when the permit is reported unused and
        // invalidReply when it is reported used.
        const std::vector<Row> rows = {
            {"the created file", [](auto&) {}, "new.tvc", true, "none", true},
            {"a name with a slash", [](auto&) {}, "./new.tvc", false, "posix " + std::to_string(EIO), false},
            {"the parent", [](auto&) {}, "..", false, "posix " + std::to_string(EIO), false},
            {"a swapped file",
             [](const std::string& at) {
                 ::rename((at + "/new.tvc").c_str(), (at + "/moved.tvc").c_str());
                 // The name now leads to another file, while fd still refers to the claimed one
                 // under moved.tvc. Removal by name alone would delete the wrong file.
                 std::ofstream(at + "/new.tvc") << "other";
             },
             "new.tvc", false, "posix " + std::to_string(EIO), false},
            {"unlinked but reported unused", [](auto&) {}, "new.tvc", false, "invalidReply", true},
            {"kept but reported used", [](auto&) {}, "..", true, "invalidReply", false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            ::unlink(folder.file("moved.tvc").c_str());
            ::unlink(folder.file("new.tvc").c_str());
            ::close(fd);
            // A new file for each row, as the row before may have unlinked or renamed the last
            // one. O_EXCL makes the open fail if the name is still taken.
            fd = ::open(folder.file("new.tvc").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            answerEnd(row.consumed);
            // The server keeps counting across rows, so each row compares with the count at its
            // own start.
            const size_t ends = server.requestsOf("endFileOperation:withReply:");
            auto client = claimed();
            row.prepare(folder.path());
            EXPECT_EQ(creationFailureOf([&] { client->removeCreated(fd, directory, row.name); }), row.failure);
            EXPECT_EQ(server.requestsOf("endFileOperation:withReply:"), ends + 1) << "the permit is always ended";
            struct stat open {};
            ASSERT_EQ(::fstat(fd, &open), 0);
            // Asks the open file for its link count instead of looking up the name. In the swapped
            // row new.tvc exists but is another file, and only the descriptor tells whether the
            // claimed one lost its last link.
            EXPECT_EQ(open.st_nlink == 0, row.removed);
            EXPECT_FALSE(client->claimID()) << "the permit used the claim up";
            const size_t releases = server.requestsOf("releaseCreatedStorage:withReply:");
            client->release();
            // With the claim used up, release sends nothing, even in the rows where the removal
            // failed.
            EXPECT_EQ(server.requestsOf("releaseCreatedStorage:withReply:"), releases);
        }
    });
}

TEST_F(CreationClientStandIn, AnExpiredPermitTouchesNothingAndKeepsTheClaim) {
    creationOffMainThread([&] {
        // Expires at the current time exactly, which already counts as expired. The client must
        // notice before touching the file, so no end request follows and the claim remains to be
        // released.
        answerPermit(uint64_t(clock->now().count()));
        auto client = claimed();
        EXPECT_EQ(creationFailureOf([&] { client->removeCreated(fd, directory, "new.tvc"); }), "invalidReply");
        EXPECT_TRUE(exists("new.tvc"));
        EXPECT_EQ(server.requestsOf("endFileOperation:withReply:"), 0u);
        EXPECT_EQ(client->claimID(), claimID);
    });
}

TEST_F(CreationClientStandIn, AServiceThatNeverAnswersEndsTheClientAfterFiveSeconds) {
    creationOffMainThread([&] {
        server.answer("claimCreatedStorage:file:withReply:", [](const ControlRequest&) { return std::nullopt; });
        StorageGuardCreationClient client(endpoint);
        client.begin();
        std::atomic<bool> done{false};
        std::string failure;
        // The claim blocks until its deadline passes, so it needs a thread of its own while this
        // one moves the clock.
        std::thread claiming([&] {
            failure = creationFailureOf([&] { client.claim(fd, folder.file("new.tvc")); });
            done = true;
        });
        // The clock may move only once the service has the request. Time added earlier would fall
        // before the wait that is being tested.
        EXPECT_TRUE(server.received("claimCreatedStorage:file:withReply:", 1));
        // Fifty steps of 100 ms make up the five seconds, and the limit of a hundred leaves room
        // for a slow thread. The short real sleep lets the claiming thread see the new time.
        for (int step = 0; step < 100 && !done; ++step) {
            clock->advance(std::chrono::milliseconds(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The string is written by the other thread, so it is read only after the join.
        claiming.join();
        EXPECT_EQ(failure, "timedOut");
        EXPECT_TRUE(client.finished());
        // The timeout ended the client for good: later work is refused as unavailable, and release
        // stays silent because no claim was received.
        EXPECT_EQ(creationFailureOf([&] { client.removeCreated(fd, directory, "new.tvc"); }), "unavailable");
        EXPECT_EQ(creationFailureOf([&] { client.release(); }), "none");
    });
}

}  // namespace
}  // namespace tessarine
