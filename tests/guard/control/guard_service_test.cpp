/*
 * Exercises a running service through its socket, using the app's client functions for ordinary
 * exchanges and a raw channel where the exact bytes matter or have to be malformed. The lease
 * tests take the instance from a status, reserve a storage under a fresh lease id and then compare
 * the answer with the immutable flag and, in places, the journal. A lease goes from reserve to
 * release, with an activate between them once the storage is mounted, and it cannot be released
 * while that mount exists. The remaining tests cover who may talk to whom, time-outs, and the
 * guard binary run as a short program judged by its exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/protection/storage_guard_client.h"
#include "guard/control/state_files.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/guard_json.h"
#include "platform/ipc/seqpacket_channel.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/control/running_guard.h"
#include "tests/support/interface_support.h"

extern char** environ;

namespace tessarine {
namespace {

using namespace guard_testing;

TEST_F(GuardService, StatusAndReserveOverTheRealSocket) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    // Every mount or unmount on the machine (other tests run beside this one)
    // drops the index until the next inventory: wait for it to settle.
    auto status = fetchStorageGuardStatus(guard.endpoint());
    // Gives up after 100 rounds of 100 ms, about 10 seconds. The type is tested before `std::get`,
    // which throws when the variant holds the failure instead.
    for (int attempt = 0; attempt < 100 && std::holds_alternative<StorageGuardStatus>(status) &&
                          std::get<StorageGuardStatus>(status).readiness == StorageGuardReadiness::preparingIndex;
         ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = fetchStorageGuardStatus(guard.endpoint());
    }
    ASSERT_TRUE(std::holds_alternative<StorageGuardStatus>(status))
        << caseName(std::get<StorageGuardClientFailure>(status));
    const auto& reported = std::get<StorageGuardStatus>(status);
    // Protection has not been switched on, so the settled state is disabled; still preparing the
    // index would mean that the wait above ran out.
    EXPECT_EQ(reported.readiness, StorageGuardReadiness::disabled) << "the protection backend started";
    EXPECT_EQ(reported.desiredEnabled, false);
    EXPECT_EQ(reported.appliedEnabled, false);

    RawGuardChannel raw(guard.socket());
    ASSERT_TRUE(raw.hello);
    // An exact count: adding or dropping a selector in the service means changing this number too.
    EXPECT_EQ(raw.hello->selectors.size(), 18u);
    ControlReply reply;
    ASSERT_EQ(raw.ask("fetchStatusWithReply:", {}, reply), ControlClientChannel::Wait::reply);
    const auto decoded = decodeGuardRecord<StorageGuardStatus>(reply.data);
    ASSERT_TRUE(decoded);
    // Decoding and encoding again must give the same bytes, so a field that the decoder dropped or
    // the encoder wrote differently would show here.
    EXPECT_EQ(encodeGuardRecord(*decoded), reply.data) << "the encoding is the bytes received";
    EXPECT_EQ(decoded->instance, reported.instance);

    const StorageGuardMountRequest reserve{
        reported.instance, randomUuid(), StorageGuardMountRequest::Action::reserve, "/m/x.tvc", std::nullopt,
        std::nullopt,      true};
    // The refusal has to arrive as a complete reply that names the instance, not as a closed
    // connection, so a client can tell "no" from "not there".
    const auto answer = exchangeWithStorageGuard(
        guard.endpoint(), {0, "updateMountedStorage:withReply:", encodeGuardRecord(reserve), std::nullopt, false});
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(answer));
    const auto mountReply = decodeGuardRecord<StorageGuardMountReply>(std::get<std::vector<uint8_t>>(answer));
    ASSERT_TRUE(mountReply);
    EXPECT_EQ(mountReply->instance, reported.instance);
    EXPECT_FALSE(mountReply->accepted);
    EXPECT_FALSE(mountReply->lease);
}

TEST_F(GuardService, AReservedStorageIsImmutableUntilReleased) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    const std::string storage = guard.file("x.tvc");
    std::ofstream(storage) << "storage";
    const auto status = fetchStorageGuardStatus(guard.endpoint());
    ASSERT_TRUE(std::holds_alternative<StorageGuardStatus>(status));
    const Uuid instance = std::get<StorageGuardStatus>(status).instance;
    const Uuid lease = randomUuid();
    using Action = StorageGuardMountRequest::Action;

    const auto reserved = askMount(guard, {instance, lease, Action::reserve, storage, {}, {}, true});
    ASSERT_TRUE(reserved.accepted);
    ASSERT_TRUE(reserved.lease);
    EXPECT_EQ(reserved.lease->readerProtected, true);
    struct stat file {};
    ASSERT_EQ(::stat(storage.c_str(), &file), 0);
    // The lease identifies the file by its node and not by its path, and the later release sends
    // that node with no path at all.
    EXPECT_EQ(reserved.lease->node.inode, file.st_ino);
    EXPECT_TRUE(flaggedImmutable(storage, false));
    // Cleared so that the EPERM checked below can only come from this open.
    errno = 0;
    EXPECT_LT(::open(storage.c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::unlink(storage.c_str()), 0);
    // The request uses a new lease id, so it is the storage itself that is already taken and not
    // the id.
    EXPECT_FALSE(askMount(guard, {instance, randomUuid(), Action::reserve, storage, {}, {}, true}).accepted)
        << "a reader-protected storage is leased once";

    EXPECT_TRUE(askMount(guard, {instance, lease, Action::release, {}, {}, reserved.lease->node, {}}).accepted);
    // Checked right after the answer, without waiting: the flag must be gone by the time the
    // release is accepted.
    EXPECT_FALSE(flaggedImmutable(storage, false));
    EXPECT_EQ(::unlink(storage.c_str()), 0);
}

TEST_F(GuardService, RefusedReservesLeaveNoFlagAndNoJournalEntry) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    for (const char* name : {"held-rw.tvc", "held-ro.tvc", "plain.txt", "leased.tvc"})
        std::ofstream(guard.file(name)) << "storage";
    // Both descriptors stay open until every request has been answered, because they are the
    // reason for two of the refusals. Even one that only reads is enough.
    const int writer = ::open(guard.file("held-rw.tvc").c_str(), O_RDWR | O_CLOEXEC);
    const int reader = ::open(guard.file("held-ro.tvc").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    const auto status = fetchStorageGuardStatus(guard.endpoint());
    ASSERT_TRUE(std::holds_alternative<StorageGuardStatus>(status));
    const Uuid instance = std::get<StorageGuardStatus>(status).instance;
    using Action = StorageGuardMountRequest::Action;
    ASSERT_TRUE(
        askMount(guard, {instance, randomUuid(), Action::reserve, guard.file("leased.tvc"), {}, {}, true}).accepted);
    // Taken after `leased.tvc` was accepted, so it already holds that entry; the five refusals
    // below must neither add to it nor remove it.
    const auto journal = readStateFile(guard.file("state/immutable.json"));
    // One name for each reason to refuse: open for writing, open for reading, not named like a
    // storage, already leased, and not there at all.
    for (const char* name : {"held-rw.tvc", "held-ro.tvc", "plain.txt", "leased.tvc", "missing.tvc"}) {
        const auto reply = askMount(guard, {instance, randomUuid(), Action::reserve, guard.file(name), {}, {}, true});
        EXPECT_FALSE(reply.accepted) << name;
        EXPECT_FALSE(reply.lease) << name;
        // `leased.tvc` is left out because it rightly keeps the flag of its first lease; only the
        // second reserve is refused.
        if (std::string(name) != "leased.tvc") {
            EXPECT_FALSE(flaggedImmutable(guard.file(name), false)) << name;
        }
    }
    EXPECT_EQ(readStateFile(guard.file("state/immutable.json")), journal) << "refusals leave the journal unchanged";
    ::close(writer);
    ::close(reader);
}

TEST_F(GuardService, ALeaseIsBoundToItsMountAndReleasedAfterUnmounting) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    const std::string storage = guard.file("x.tvc");
    const std::string point = guard.file("mnt/vol");
    std::ofstream(storage) << "storage";
    // Other mounts coming and going make the index refresh for a moment.
    EXPECT_TRUE(indexReadyBecomes(guard, true)) << "nothing mounted, nothing leased";
    const auto status = guardStatus(guard);
    ASSERT_TRUE(status);
    const Uuid instance = status->instance;
    const Uuid lease = randomUuid();
    using Action = StorageGuardMountRequest::Action;
    const auto reserved = askMount(guard, {instance, lease, Action::reserve, storage, {}, {}, true});
    ASSERT_TRUE(reserved.accepted);
    // Kept for later, since activate and release both name the file by this node.
    const auto node = reserved.lease->node;
    // A refused activation does not use up the lease: the same request succeeds below once the
    // storage is mounted.
    EXPECT_FALSE(askMount(guard, {instance, lease, Action::activate, {}, point, node, {}}).accepted)
        << "nothing is mounted yet";
    {
        FakeStorageMount mount(storage, point);
        ASSERT_TRUE(mount.mounted());
        // A mounted storage whose lease is not yet activated makes the index not ready; the
        // activation that follows brings it back.
        EXPECT_TRUE(indexReadyBecomes(guard, false)) << "mounted for this living client, not yet activated";
        EXPECT_TRUE(askMount(guard, {instance, lease, Action::activate, {}, point, node, {}}).accepted);
        EXPECT_TRUE(indexReadyBecomes(guard, true));
        // The refused release must change nothing, so the flag is checked right after it.
        EXPECT_FALSE(askMount(guard, {instance, lease, Action::release, {}, {}, node, {}}).accepted) << "still mounted";
        EXPECT_TRUE(flaggedImmutable(storage, false));
        // Remembers where the log ends, so that a line with no mounts and no leases from before
        // the mount is not taken for the news of the unmount.
        const size_t before = guard.log().size();
        mount.unmount();
        // The service notices the unmount by itself: the lease is retired and its flag cleared.
        EXPECT_TRUE(guard.logs("mounts=0 leases=0", before));
    }
    // The log line is expected only once the flag has been cleared, so no further wait is needed.
    EXPECT_FALSE(flaggedImmutable(storage, false));
    EXPECT_TRUE(askMount(guard, {instance, lease, Action::release, {}, {}, node, {}}).accepted)
        << "a retired lease is still released by its process";
}

TEST_F(GuardService, MountsNobodyLeasedAreCapturedNeverFlaggedAndLeaveTheServiceReady) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    std::ofstream(guard.file("stray.tvc")) << "storage";
    std::ofstream(guard.file("outside.tvc")) << "storage";
    // Only log text written after this point counts, which keeps inventories from before the two
    // mounts out of the search.
    const size_t before = guard.log().size();
    // The two mounts differ in where they lie: one below `mnt`, the other beside it. Only the
    // first belongs in the count, hence `mounts=1` with two mounts present.
    FakeStorageMount stray(guard.file("stray.tvc"), guard.file("mnt/stray"));
    FakeStorageMount outside(guard.file("outside.tvc"), guard.file("elsewhere"));
    ASSERT_TRUE(stray.mounted() && outside.mounted());
    EXPECT_TRUE(guard.logs("complete=true ready=true mounts=1 leases=0", before))
        << "the mount under the root is counted, the other one is not\n"
        << guard.log();
    EXPECT_TRUE(indexReadyBecomes(guard, true));
    EXPECT_FALSE(flaggedImmutable(guard.file("stray.tvc"), false));
}

TEST_F(GuardService, ARestartReleasesTheFlagsOfAKilledServiceWhenNothingIsMounted) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    const std::string storage = guard.file("x.tvc");
    std::ofstream(storage) << "storage";
    const auto status = fetchStorageGuardStatus(guard.endpoint());
    ASSERT_TRUE(std::holds_alternative<StorageGuardStatus>(status));
    const auto reserved = askMount(guard, {std::get<StorageGuardStatus>(status).instance,
                                           randomUuid(),
                                           StorageGuardMountRequest::Action::reserve,
                                           storage,
                                           {},
                                           {},
                                           true});
    ASSERT_TRUE(reserved.accepted);
    // Asserted before the kill, because finding no flag at the end would prove nothing if there
    // had never been one.
    ASSERT_TRUE(flaggedImmutable(storage, false));
    guard.stop(SIGKILL);
    EXPECT_TRUE(flaggedImmutable(storage, false)) << "the journal outlives the service";
    guard.launch();
    ASSERT_TRUE(guard.ready());
    // Nothing is mounted and the client sent no release, so the new service must clear the flag by
    // itself, and do so before it reports ready.
    EXPECT_FALSE(flaggedImmutable(storage, false));
    EXPECT_EQ(::unlink(storage.c_str()), 0);
}

TEST_F(GuardService, TheReadProbeOpensAsTheRequestingUser) {
    // The folder is opened up to 0755 below because the probe runs as another user: if that user
    // could not pass through the folder, every file would look unreadable whatever its own mode.
    testing::TemporaryFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    std::ofstream(folder.file("open.tvc")) << "storage";
    std::ofstream(folder.file("private.tvc")) << "storage";
    ::chmod(folder.file("open.tvc").c_str(), 0644);
    ::chmod(folder.file("private.tvc").c_str(), 0600);
    // Runs the guard binary as a one-off probe and returns its exit status: 0 when the file could
    // be read, 1 for a missing file, 2 for arguments that make no sense.
    auto probe = [&](const std::string& uid, const std::string& groups, const std::string& file) {
        return runGuardAndWait({TESSARINE_GUARD_BINARY, "--probe-read", "--uid", uid, "--gid", "65534", "--groups",
                                groups, folder.file(file)});
    };
    EXPECT_EQ(probe("65534", "-", "open.tvc"), 0);
    EXPECT_NE(probe("65534", "-", "private.tvc"), 0) << "another user's unreadable file";
    EXPECT_NE(probe("65534", "0", "private.tvc"), 0) << "group root gives no read right on 0600";
    // The same file with the same mode can be read by user id 0, so the refusals above come from
    // the requesting user and not from the file.
    EXPECT_EQ(probe("0", "0", "private.tvc"), 0);
    EXPECT_EQ(probe("65534", "-", "missing.tvc"), 1);
    // The file itself is readable, so status 2 can only come from the user id that is no number.
    EXPECT_EQ(runGuardAndWait({TESSARINE_GUARD_BINARY, "--probe-read", "--uid", "x", "--gid", "1", "--groups", "-",
                               folder.file("open.tvc")}),
              2);
}

// A ready descriptor that is no number is a usage error: atoi made it 0 and
// the service wrote its READY line to standard input. --release-all ends the
// run before the descriptor is used, so a value that passes exits 0.
TEST(GuardCommandLine, TheReadyDescriptorMustBeADescriptorNumber) {
    testing::TemporaryFolder state;
    // The rejected values are a word, an empty string, a negative number, digits with a letter
    // after them, and a number too large for a 32-bit int. Only the plain `1` passes.
    const struct {
        const char* value;
        int status;
    } rows[] = {{"1", 0}, {"seven", 2}, {"", 2}, {"-1", 2}, {"3x", 2}, {"99999999999", 2}};
    for (const auto& row : rows)
        EXPECT_EQ(runGuardAndWait(
                      {TESSARINE_GUARD_BINARY, "--state-dir", state.path(), "--ready-fd", row.value, "--release-all"}),
                  row.status)
            << '"' << row.value << '"';
}

TEST_F(GuardService, MalformedRequestsAreRefusedOrDisconnectedAndOthersAreStillServed) {
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    // This connection stays open through the whole test. It gives the state to compare with and
    // shows at the end that the trouble on other connections did not disturb it.
    RawGuardChannel witness(guard.socket());
    ControlReply reply;
    ASSERT_EQ(witness.ask("fetchStatusWithReply:", {}, reply), ControlClientChannel::Wait::reply);
    const auto before = decodeGuardRecord<StorageGuardStatus>(reply.data);
    ASSERT_TRUE(before);

    // Sends one payload on a fresh connection and is true only for a decodable reply that refuses
    // and names the same instance. A connection that was closed instead counts as a failure.
    auto mountRefusal = [&](std::vector<uint8_t> payload) {
        RawGuardChannel channel(guard.socket());
        ControlReply answer;
        if (channel.ask("updateMountedStorage:withReply:", std::move(payload), answer) !=
            ControlClientChannel::Wait::reply)
            return false;
        const auto decoded = decodeGuardRecord<StorageGuardMountReply>(answer.data);
        return decoded && !decoded->accepted && decoded->instance == before->instance;
    };
    auto bytes = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    EXPECT_TRUE(mountRefusal({}));
    EXPECT_TRUE(mountRefusal(bytes("not json")));
    // Valid JSON with the right names but numbers where the ids should be text, so decoding has to
    // fail on the types.
    EXPECT_TRUE(mountRefusal(bytes(R"({"instance":1,"lease":2,"action":"reserve"})")));
    // One byte more than the 8192 that the next case uses.
    EXPECT_TRUE(mountRefusal(std::vector<uint8_t>(8193, ' ')));
    // Carries the right instance and a fresh lease id but no storage, so there is nothing to
    // reserve although the record is well formed.
    std::string padded = R"({"instance":")" + before->instance.text() + R"(","lease":")" + randomUuid().text() +
                         R"(","action":"reserve"})";
    // Fills up with blanks to exactly 8192 bytes. JSON allows white space after the value, so the
    // text still parses at this length.
    padded.resize(8192, ' ');
    EXPECT_TRUE(mountRefusal(bytes(padded))) << "8192 bytes decode and are refused by the state";

    {
        RawGuardChannel channel(guard.socket());
        ControlReply answer;
        // An unknown selector is treated more strictly than a bad payload: the connection ends and
        // no refusal is sent.
        EXPECT_EQ(channel.ask("formatDisk:withReply:", {}, answer), ControlClientChannel::Wait::ended);
    }
    {
        RawGuardChannel channel(guard.socket());
        ControlReply answer;
        // The payload alone is as large as a whole frame may be, so together with the selector it
        // exceeds the limit.
        EXPECT_EQ(channel.ask("fetchStatusWithReply:", std::vector<uint8_t>(kMaximumControlFrame, 1), answer),
                  ControlClientChannel::Wait::ended)
            << "an over-long datagram ends the connection";
    }

    ASSERT_EQ(witness.ask("fetchStatusWithReply:", {}, reply), ControlClientChannel::Wait::reply);
    const auto after = decodeGuardRecord<StorageGuardStatus>(reply.data);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->instance, before->instance);
    // An unchanged revision shows that none of the refused requests altered the state.
    EXPECT_EQ(after->revision, before->revision);
}

TEST_F(GuardService, PeersOnEitherSideMustBeTheExpectedRootBinaries) {
    {
        // The service checks its client: this test program is not the binary it was told to admit,
        // and the caller sees that as unavailable. The block ends this service before the next one
        // starts.
        RunningGuard guard("/bin/true");  // admits another binary only
        ASSERT_TRUE(guard.ready());
        const auto refused = fetchStorageGuardStatus(guard.endpoint());
        ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(refused));
        EXPECT_EQ(std::get<StorageGuardClientFailure>(refused), StorageGuardClientFailure::unavailable);
    }
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    auto otherService = guard.endpoint();
    // The same check in the other direction: the client expects a different program behind the
    // socket and turns the real service away.
    otherService.serviceExecutable = "/bin/true";
    const auto wrongService = fetchStorageGuardStatus(otherService);
    ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(wrongService));
    EXPECT_EQ(std::get<StorageGuardClientFailure>(wrongService), StorageGuardClientFailure::unavailable);

    guard.stop();
    const auto started = std::chrono::steady_clock::now();
    const auto stopped = fetchStorageGuardStatus(guard.endpoint());
    ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(stopped));
    EXPECT_EQ(std::get<StorageGuardClientFailure>(stopped), StorageGuardClientFailure::unavailable);
    // Five seconds is below the 10 seconds the client waits for a first reply, so sitting out that
    // time-out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "at once, not at the time-out";
}

TEST_F(GuardService, ASilentServiceTimesOutAndASecondOneIsRefused) {
    // Pins the default waiting times, so changing either of them has to be done here as well.
    EXPECT_EQ(StorageGuardClientEndpoint().firstReplyTimeout, std::chrono::seconds(10));
    EXPECT_EQ(StorageGuardClientEndpoint().exchangeTimeout, std::chrono::seconds(25));
    RunningGuard guard;
    ASSERT_TRUE(guard.ready());
    // A selector the service does not declare is never sent: the exchange waits out its time.
    auto endpoint = guard.endpoint();
    // Shortened from 25 seconds to 300 ms so that the test does not have to wait out the full
    // default.
    endpoint.exchangeTimeout = std::chrono::milliseconds(300);
    const auto silent = exchangeWithStorageGuard(endpoint, {0, "notDeclared:", {}, std::nullopt, false});
    ASSERT_TRUE(std::holds_alternative<StorageGuardClientFailure>(silent));
    EXPECT_EQ(std::get<StorageGuardClientFailure>(silent), StorageGuardClientFailure::timedOut);

    // One instance per socket folder.
    testing::TemporaryFolder secondState;
    // The second service gets a state folder of its own and shares only the socket, so the socket
    // must be what stops it.
    const std::string second = std::string(TESSARINE_GUARD_BINARY) + " --socket " + guard.socket() + " --state-dir " +
                               secondState.path() + " >/dev/null 2>&1";
    // The call returns only when the second service has ended. Its result is a wait status, from
    // which the exit code has to be taken out.
    const int status = std::system(second.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace tessarine
