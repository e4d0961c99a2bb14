// Creation ownership in the service: a claim needs the kernel's receipt,
// the creating process and an empty exFAT descriptor of the file at the
// path; the claim then yields one exact-unlink permit or is let go.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/file_system_type_name.h"
#include "platform/log/unified_log.h"
#include "tests/guard/control/in_process_guard.h"
#include "tests/support/scoped_file_system_type_name.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine::guard_testing {
namespace {

// The bytes a claim from this process is expected to carry. If the current token can't be
// obtained, a default one is used, and both sides of the comparison in the fixture then get the
// same bytes.
std::vector<uint8_t> ownClaimToken() {
    const auto bytes = ProcessToken::current().value_or(ProcessToken{}).bytes();
    return {bytes.begin(), bytes.end()};
}

// Open descriptors of this process that name `path`.
int descriptorsNaming(const std::string& path) {
    // The links under /proc/self/fd show resolved paths, so the caller has to pass a canonical one
    // or nothing matches. The guard runs inside this process, so descriptors it holds are counted
    // along with the test's own.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor may be closed between the listing and this read. The error_code overload
        // then yields an empty path, which simply doesn't count, where the other overload would
        // throw.
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

// The server believes a token that is this process's own; the file system
// type is pinned to exFAT unless a test lets the system answer.
class CreationClaims : public InProcessGuardWithOperations {
protected:
    CreationClaims() {
        // Both the process id and the token bytes must match; the list of executable identities is
        // ignored. The four-iterator std::equal also compares lengths, so a shorter or longer
        // token is a mismatch and is not read past its end.
        authority.peerMatches = [](const StorageGuardOperationPeer& peer, std::span<const uint8_t> token,
                                   const std::vector<ExecutableIdentity>&) {
            const auto own = ownClaimToken();
            return peer.pid == ::getpid() && std::equal(token.begin(), token.end(), own.begin(), own.end());
        };
    }
    // Descriptors from create() stay open until here, which is why the descriptor counts below
    // include one of the test's own for each file.
    void TearDown() override {
        for (int fd : files) ::close(fd);
        InProcessGuardWithOperations::TearDown();
    }

    // A new empty file, created exclusively, and its path.
    int create(const std::string& name) {
        // O_EXCL makes a second use of a name in the same folder fail, so every file in a test
        // needs a name of its own.
        const int fd = ::open(folder.file(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << name;
        files.push_back(fd);
        return fd;
    }
    // Plays the part of the kernel's creation event. Device and inode are read from the open
    // descriptor and not from the path, so the receipt describes this very file even if something
    // else later takes its name.
    void recordReceipt(const std::string& name, int fd, std::vector<uint8_t> token = ownClaimToken()) {
        struct stat status {};
        ASSERT_EQ(::fstat(fd, &status), 0);
        server->recordCreationReceipt(std::move(token), folder.file(name), {status.st_dev, status.st_ino, 0, 0});
    }
    bool sendClaim(RawGuardChannel& channel, const std::string& path, int fd,
                   std::vector<uint8_t> token = ownClaimToken(), std::optional<Uuid> instance = std::nullopt) {
        // The id is raised before it is used, so after the call channel.id is the id of the
        // request just sent. Tests compare it with the id of a reply, and must save it before they
        // send the next request.
        ControlRequest request{++channel.id, "claimCreatedStorage:file:withReply:",
                               encodeGuardRecord(StorageGuardCreationClaimRequest{
                                   instance.value_or(server->currentStatus().instance), path, std::move(token)}),
                               std::nullopt, false};
        // The request gets a duplicate, so the caller's descriptor stays open and stays in `files`
        // whatever becomes of the one that was passed.
        request.descriptor = std::make_shared<const PassedDescriptor>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        return channel.channel.send(request);
    }
    // The claim's reply; the clock runs on in 50 ms steps while none came.
    std::optional<StorageGuardCreationClaimReply> claim(RawGuardChannel& channel, const std::string& name, int fd,
                                                        std::vector<uint8_t> token = ownClaimToken(),
                                                        std::optional<Uuid> instance = std::nullopt) {
        if (!sendClaim(channel, folder.file(name), fd, std::move(token), instance)) return std::nullopt;
        // The first read waits up to 2 s of real time, so the request can arrive and an immediate
        // answer is caught before the clock moves. After that each round waits 20 ms and steps the
        // clock by 50 ms. The last lookup falls after 20 steps, at 1,000 ms, so 22 rounds cover it
        // with one to spare. A refusal comes back as a reply without an id; an empty optional
        // means that no readable reply came.
        for (int step = 0; step <= 21; ++step) {
            ControlReply reply;
            if (channel.channel.readReply(step == 0 ? 2'000 : 20, reply) == ControlClientChannel::Wait::reply)
                return decodeGuardRecord<StorageGuardCreationClaimReply>(reply.data);
            advance(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }
    // Moves the fake clock and lets every timer that came due run.
    void advance(std::chrono::nanoseconds by) {
        clock->advance(by);
        settle();
    }
    // The status itself is thrown away. The calls are made for the server's sake, so that work
    // which has come due is done before the test looks at the result.
    void settle() {
        server->currentStatus();
        server->currentStatus();
    }
    // One record, an instance and an id, serves several selectors, and the selector decides what
    // the id names: a claim for prepareCreationCleanup and releaseCreatedStorage, a permit for
    // endFileOperation.
    std::optional<StorageGuardOperationReply> endRequest(RawGuardChannel& channel, const std::string& selector,
                                                         const Uuid& id) {
        return ask<StorageGuardOperationReply>(
            channel, selector, encodeGuardRecord(StorageGuardOperationEnd{server->currentStatus().instance, id}));
    }
    // A missing reply is not a refusal, so a test that expects one also fails when the server
    // stays silent.
    static bool isRefusal(const std::optional<StorageGuardOperationReply>& reply) {
        return reply && !reply->accepted && !reply->permit && !reply->consumed;
    }
    // The change must carry the nonce of a challenge asked for on the same connection.
    void switchOn() {
        auto channel = connect();
        const auto status = server->currentStatus();
        ASSERT_EQ(resultOf(change(*channel, status, challenge(*channel).nonce, true)),
                  StorageGuardControlResult::saved);
        // A saved change is not yet an applied one, so the test polls until the switch is in
        // force. Without the wait, a later request could still meet the guard as switched off.
        ASSERT_TRUE(testing::eventually([this] { return server->currentStatus().appliedEnabled == true; }));
    }

    // Atomic, so a test can flip it while a lookup on another thread reads it. It also has to be
    // declared before `types`, whose callback reads it, so that it is destroyed later.
    std::atomic<bool> exfat{true};
    ScopedFileSystemTypeName types{[this](int fd, std::string& name) {
        // The comma expression stores the name and yields 0 as the result of the lookup.
        if (exfat) return name = "exfat", 0;
        return systemFileSystemTypeName(fd, name);
    }};
    std::vector<int> files;
};

// Two connections with the same valid token show that a claim belongs to the connection that made
// it, not to the process: both pass the peer check, yet only the first can use the claim's id.
TEST_F(CreationClaims, AReceiptIsClaimedOnceAndItsClaimYieldsOneCleanupToItsOwnerOnly) {
    const auto status = server->currentStatus();
    ASSERT_TRUE(status.exfatCreationOwnershipSupported && status.exfatCleanupDiagnosticsSupported);
    UnifiedLogCapture log;
    const int fd = create("new.tvc");
    recordReceipt("new.tvc", fd);
    auto owner = connect();
    const auto claimed = claim(*owner, "new.tvc", fd);
    ASSERT_TRUE(claimed && claimed->id);
    EXPECT_EQ(claimed->instance, status.instance);

    // The receipt is used up: the same file claimed again waits in vain.
    auto other = connect();
    // This claim runs through all its lookups before it is answered, since the receipt it looks
    // for has been spent.
    const auto again = claim(*other, "new.tvc", fd);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->id);

    // Another connection can neither clean up nor let go of the claim.
    EXPECT_TRUE(isRefusal(endRequest(*other, "prepareCreationCleanup:withReply:", *claimed->id)));
    EXPECT_TRUE(isRefusal(endRequest(*other, "releaseCreatedStorage:withReply:", *claimed->id)));
    // The owner gets its one permit; then the claim is gone.
    const auto permit = endRequest(*owner, "prepareCreationCleanup:withReply:", *claimed->id);
    ASSERT_TRUE(permit && permit->accepted && permit->permit);
    EXPECT_EQ(permit->permit->instance, status.instance);
    EXPECT_TRUE(isRefusal(endRequest(*owner, "prepareCreationCleanup:withReply:", *claimed->id)));
    EXPECT_TRUE(isRefusal(endRequest(*owner, "releaseCreatedStorage:withReply:", *claimed->id)));
    // The permit is ended by its own id; the claim's id has been worthless since the permit was
    // issued. Ending is accepted even though the permit was never used.
    const auto ended = endRequest(*owner, "endFileOperation:withReply:", permit->permit->id);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->accepted);
    EXPECT_FALSE(ended->consumed) << "nothing unlinked the file";
    // The list is compared whole, so it also shows that the four refused cleanup and release
    // requests write nothing to this category. Its second entry comes from the other connection's
    // claim.
    EXPECT_EQ(log.messages("notice-delivery"),
              (std::vector<std::string>{"Creation ownership claimed from kernel receipt and retained descriptor",
                                        "Creation ownership refused reason=kernelCreateReceipt"}));
}

// Each row begins with a file and receipt that would be accepted, then spoils one thing, so the
// logged reason can be put down to that alone. File faults are made by `prepare`; a wrong token or
// instance goes into the claim itself.
TEST_F(CreationClaims, EachRefusalNamesItsReasonAndLeavesTheReceipt) {
    // A token of a real process, the parent. The claim is still sent from this process, so the
    // process id matches and only the token bytes differ.
    const std::vector<uint8_t> foreign = [] {
        auto bytes = ProcessToken::ofProcess(::getppid()).value_or(ProcessToken{}).bytes();
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }();
    struct Row {
        const char* what;
        std::function<void(const std::string& path, int fd, std::atomic<bool>& exfatType)> prepare;
        std::vector<uint8_t> token;
        bool staleInstance;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"a file on this ext4 or tmpfs folder", [](auto&, int, std::atomic<bool>& exfatType) { exfatType = false; },
         ownClaimToken(), false, "emptyExFATDescriptor"},
        {"a file with data", [](auto&, int fd, auto&) { ASSERT_EQ(::write(fd, "x", 1), 1); }, ownClaimToken(), false,
         "emptyExFATDescriptor"},
        {"a file with a second link",
         [](const std::string& path, int, auto&) { ASSERT_EQ(::link(path.c_str(), (path + ".link").c_str()), 0); },
         ownClaimToken(), false, "emptyExFATDescriptor"},
        {"another file at the path",
         [](const std::string& path, int, auto&) {
             // The open descriptor follows the renamed file while a new, equally empty file takes
             // the path. Descriptor and receipt still agree with each other, but the path now
             // leads to another inode.
             ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
             std::ofstream(path).close();
         },
         ownClaimToken(), false, "emptyExFATDescriptor"},
        {"another process's token", [](auto&, int, auto&) {}, foreign, false, "contextOrPeer"},
        {"another instance", [](auto&, int, auto&) {}, ownClaimToken(), true, "contextOrPeer"},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The first row turns this off to let the system name the real file system. Without the
        // reset the later rows would also be refused for their type, whatever else they changed.
        exfat = true;
        const std::string name = "refused-" + std::to_string(index++) + ".tvc";
        const int fd = create(name);
        recordReceipt(name, fd);
        row.prepare(folder.file(name), fd, exfat);
        // Created anew for each row and after the preparation, so the comparison below sees the
        // one line of this claim.
        UnifiedLogCapture log;
        auto channel = connect();
        const auto reply =
            claim(*channel, name, fd, row.token, row.staleInstance ? randomUuid() : server->currentStatus().instance);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->id);
        EXPECT_EQ(log.messages("notice-delivery"),
                  std::vector<std::string>{std::string("Creation ownership refused reason=") + row.reason});
    }
}

// The first lookup happens when the claim arrives and the other 20 follow at 50 ms steps, so the
// answer falls due 1,000 ms later on the fake clock.
TEST_F(CreationClaims, AClaimLooksForItsReceiptTwentyOneTimesFiftyMillisecondsApart) {
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "receipt before the last lookup" : "no receipt");
        const std::string name = late ? "late.tvc" : "missing.tvc";
        const int fd = create(name);
        auto channel = connect();
        ASSERT_TRUE(sendClaim(*channel, folder.file(name), fd));
        ControlReply reply;
        for (int lookup = 1; lookup < 21; ++lookup) {
            // The longer first wait gives the request time to reach the server and make its first
            // lookup. If the clock moved before that, the remaining lookups would be counted from
            // a later start.
            EXPECT_EQ(channel->channel.readReply(lookup == 1 ? 500 : 20, reply), ControlClientChannel::Wait::timedOut)
                << "answered before lookup " << lookup;
            advance(std::chrono::milliseconds(50));
            // By now 19 steps have passed and lookup 20, at 950 ms, has found nothing. The receipt
            // is recorded just after it, so the next round still sees no answer and only the
            // lookup at 1,000 ms can find it.
            if (lookup == 19 && late) recordReceipt(name, fd);
        }
        // The 21st lookup decides.
        ASSERT_EQ(channel->channel.readReply(5'000, reply), ControlClientChannel::Wait::reply);
        const auto answer = decodeGuardRecord<StorageGuardCreationClaimReply>(reply.data);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->id.has_value(), late);
    }
}

// A connection has room for one waiting claim. The order of replies is therefore the reverse of
// the order of requests, and the test tells them apart by id.
TEST_F(CreationClaims, ASecondClaimWhileTheFirstWaitsIsAnsweredEmptyAtOnceAndTheFirstGoesOn) {
    const int waiting = create("waiting.tvc");
    const int second = create("second.tvc");
    recordReceipt("second.tvc", second);
    const Uuid instance = server->currentStatus().instance;
    UnifiedLogCapture log;
    auto channel = connect();
    ASSERT_TRUE(sendClaim(*channel, folder.file("waiting.tvc"), waiting));
    // Saved now because the next sendClaim raises channel->id.
    const uint64_t first = channel->id;
    // The second claim has its receipt, yet it is not looked at: the clock
    // stands still and the reply comes.
    ASSERT_TRUE(sendClaim(*channel, folder.file("second.tvc"), second));
    ControlReply reply;
    ASSERT_EQ(channel->channel.readReply(5'000, reply), ControlClientChannel::Wait::reply);
    EXPECT_EQ(reply.id, channel->id);
    const auto refused = decodeGuardRecord<StorageGuardCreationClaimReply>(reply.data);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->instance, instance);
    EXPECT_FALSE(refused->id);
    EXPECT_TRUE(log.messages("notice-delivery").empty()) << "an immediate refusal logs nothing";

    recordReceipt("waiting.tvc", waiting);
    // One step is enough: the waiting claim looks again after 50 ms, and its receipt is now there.
    advance(std::chrono::milliseconds(50));
    ASSERT_EQ(channel->channel.readReply(5'000, reply), ControlClientChannel::Wait::reply);
    EXPECT_EQ(reply.id, first);
    const auto claimed = decodeGuardRecord<StorageGuardCreationClaimReply>(reply.data);
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(claimed->id) << "the first claim found its receipt on its next lookup";
    // With the first claim answered, the connection can take another, and the same request that
    // was turned away now succeeds.
    const auto again = claim(*channel, "second.tvc", second);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->id) << "the refused claim left its receipt unused";
}

TEST_F(CreationClaims, ADescriptorIsHeldAsLongAsItsClaimAndItsConnection) {
    const int fd = create("held.tvc");
    recordReceipt("held.tvc", fd);
    // Resolved so that it equals what /proc shows, even if the temporary folder is reached through
    // a symbolic link.
    const std::string path = std::filesystem::canonical(folder.file("held.tvc")).string();
    {
        // The block ends the connection by destroying the channel, with the claim neither released
        // nor turned into a permit.
        auto owner = connect();
        const auto claimed = claim(*owner, "held.tvc", fd);
        ASSERT_TRUE(claimed && claimed->id);
        EXPECT_EQ(descriptorsNaming(path), 2) << "the test's own and the claim's";
    }
    // The server learns of the closed connection in its own time, so the count is polled, and each
    // try lets the server catch up first.
    EXPECT_TRUE(testing::eventually([&] {
        settle();
        return descriptorsNaming(path) == 1;
    })) << "the connection's end closes its claim's descriptor";

    const int second = create("released.tvc");
    recordReceipt("released.tvc", second);
    auto owner = connect();
    const auto claimed = claim(*owner, "released.tvc", second);
    ASSERT_TRUE(claimed && claimed->id);
    const auto released = endRequest(*owner, "releaseCreatedStorage:withReply:", *claimed->id);
    ASSERT_TRUE(released);
    // Release is accepted without a permit, so `accepted` is the one flag that sets this reply
    // apart from a refusal.
    EXPECT_TRUE(released->accepted && !released->permit && !released->consumed);
    // No polling here, unlike after a disconnect: the descriptor must already be closed when the
    // release is answered.
    EXPECT_EQ(descriptorsNaming(std::filesystem::canonical(folder.file("released.tvc")).string()), 1);
}

// Indexes 0 to 7 are granted and index 8, the ninth, is refused. Its file and receipt are as good
// as the others, so the number of claims held is the only difference.
TEST_F(CreationClaims, AUserHoldsAtMostEightClaims) {
    auto channel = connect();
    std::vector<Uuid> held;
    for (int index = 0; index < 9; ++index) {
        const std::string name = "many-" + std::to_string(index) + ".tvc";
        const int fd = create(name);
        recordReceipt(name, fd);
        UnifiedLogCapture log;
        const auto reply = claim(*channel, name, fd);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->id.has_value(), index < 8) << name;
        if (reply->id) held.push_back(*reply->id);
        if (index == 8) {
            EXPECT_EQ(log.messages("notice-delivery"),
                      std::vector<std::string>{"Creation ownership refused reason=contextOrPeer"});
        }
    }
    const auto released = endRequest(*channel, "releaseCreatedStorage:withReply:", held.front());
    ASSERT_TRUE(released && released->accepted);
    const int fd = create("after.tvc");
    recordReceipt("after.tvc", fd);
    const auto again = claim(*channel, "after.tvc", fd);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->id) << "a released claim makes room";
}

TEST_F(CreationClaims, TheDiagnosticCleanupWithholdsOrRecordsTheFirstPermitOfAConnection) {
    // Stays open through the whole test. It first shows that the diagnostic is refused while the
    // switch is off, and later serves as the stranger that asks for another connection's receipt.
    auto refused = connect();
    const int unused = create("unused.tvc");
    recordReceipt("unused.tvc", unused);
    const auto early = claim(*refused, "unused.tvc", unused);
    ASSERT_TRUE(early && early->id);
    EXPECT_TRUE(isRefusal(endRequest(*refused, "diagnosticCreationCleanup:discardFirstReply:withReply:", *early->id)))
        << "the switch is not on";
    switchOn();

    // Each round opens a new connection, because only the first diagnostic exchange of a
    // connection is recorded or has its reply withheld.
    for (const bool discard : {true, false}) {
        SCOPED_TRACE(discard ? "reply loss" : "replay");
        const std::string first = discard ? "lost.tvc" : "replayed.tvc";
        // In a folder of its own: the first permit still pins the first folder.
        const std::string second = discard ? "lost/second.tvc" : "replayed/second.tvc";
        ASSERT_EQ(::mkdir(folder.file(discard ? "lost" : "replayed").c_str(), 0755), 0);
        const int fd = create(first);
        recordReceipt(first, fd);
        auto channel = connect();
        const auto claimed = claim(*channel, first, fd);
        ASSERT_TRUE(claimed && claimed->id);
        const Uuid instance = server->currentStatus().instance;
        // Sent directly and not through ask(), since in the discard round no reply is meant to
        // arrive and the test has to control the waiting itself. The last field carries the
        // discard flag.
        ASSERT_TRUE(channel->channel.send({++channel->id, "diagnosticCreationCleanup:discardFirstReply:withReply:",
                                           encodeGuardRecord(StorageGuardOperationEnd{instance, *claimed->id}),
                                           std::nullopt, discard}));
        ControlReply reply;
        if (discard) {
            // No reply comes at once, nor after 5,900 ms on the fake clock. The last 100 ms bring
            // it to 6,000 ms before the receipt is fetched.
            EXPECT_EQ(channel->channel.readReply(500, reply), ControlClientChannel::Wait::timedOut);
            advance(std::chrono::milliseconds(5'900));
            EXPECT_EQ(channel->channel.readReply(200, reply), ControlClientChannel::Wait::timedOut);
            advance(std::chrono::milliseconds(100));
        } else {
            ASSERT_EQ(channel->channel.readReply(5'000, reply), ControlClientChannel::Wait::reply);
            const auto forwarded = decodeGuardRecord<StorageGuardOperationReply>(reply.data);
            ASSERT_TRUE(forwarded && forwarded->accepted && forwarded->permit);
            // A process holds one permit at a time: this one ends before the next exchange.
            const auto ended = endRequest(*channel, "endFileOperation:withReply:", forwarded->permit->id);
            ASSERT_TRUE(ended && ended->accepted);
        }
        // The receipt is fetched with the claim's id, not the permit's: a client that lost the
        // reply never learned the permit's id. It tells that a permit was granted and whether its
        // reply was dropped.
        const auto receipt = ask<StorageGuardCleanupDiagnosticReceipt>(
            *channel, "fetchCreationCleanupReceipt:withReply:",
            encodeGuardRecord(StorageGuardOperationEnd{instance, *claimed->id}));
        ASSERT_TRUE(receipt && receipt->receipt);
        EXPECT_TRUE(receipt->grantIssued);
        EXPECT_EQ(receipt->replyDiscarded, discard);
        // An id without a receipt gets a normal reply with empty fields, not an error, and the
        // check after this one expects the same from another connection.
        EXPECT_EQ(ask<StorageGuardCleanupDiagnosticReceipt>(
                      *channel, "fetchCreationCleanupReceipt:withReply:",
                      encodeGuardRecord(StorageGuardOperationEnd{instance, randomUuid()})),
                  (StorageGuardCleanupDiagnosticReceipt{instance, std::nullopt, false, false}));
        EXPECT_EQ(ask<StorageGuardCleanupDiagnosticReceipt>(
                      *refused, "fetchCreationCleanupReceipt:withReply:",
                      encodeGuardRecord(StorageGuardOperationEnd{instance, *claimed->id})),
                  (StorageGuardCleanupDiagnosticReceipt{instance, std::nullopt, false, false}))
            << "another connection sees no receipt";

        // A second exchange on the connection goes through unrecorded: with
        // its permit, or refused while the lost permit still stands.
        const int next = create(second);
        recordReceipt(second, next);
        const auto again = claim(*channel, second, next);
        ASSERT_TRUE(again && again->id);
        // The discard flag is true in both rounds, yet a reply must come, which shows that the
        // flag no longer counts after the first exchange. After the reply loss it is a refusal, as
        // nobody ended the lost permit; after the replay it brings a permit.
        const auto forwarded = ask<StorageGuardOperationReply>(
            *channel, "diagnosticCreationCleanup:discardFirstReply:withReply:",
            encodeGuardRecord(StorageGuardOperationEnd{instance, *again->id}), std::nullopt, true);
        ASSERT_TRUE(forwarded);
        EXPECT_EQ(forwarded->accepted && forwarded->permit, !discard);
        // The first exchange's receipt must be unchanged: the second one neither replaces nor
        // clears it, and reading it earlier did not use it up.
        EXPECT_EQ(ask<StorageGuardCleanupDiagnosticReceipt>(
                      *channel, "fetchCreationCleanupReceipt:withReply:",
                      encodeGuardRecord(StorageGuardOperationEnd{instance, *claimed->id})),
                  receipt);
    }
}

}  // namespace
}  // namespace tessarine::guard_testing
