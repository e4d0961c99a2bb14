/*
 * Takes managed operations through issue, inspect, finish and disconnect, and checks the replies
 * against what is left behind. A test captures a real file into a spec, passes that spec to issue
 * on the serial queue and reads the reply when the synchronous call returns. Grants live in the
 * shared mounted memory and captures inside the operations object, so the two are counted
 * separately and may go at different moments. Time comes from a fake clock, so expiry happens when
 * a test advances it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "guard/runtime/managed_operations.h"
#include "platform/dispatch/monotonic_clock.h"
#include "platform/random/random_uuid.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_monotonic_clock.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using ManagedAction = StorageGuardOperationSpec::Action;

// The runtime's managed operations on a queue of a fake clock, over real
// files in a folder of the test's own; inventory, instance and home are the test's.
class ManagedOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        // The root is resolved first because issue refuses a source path that is not canonical; a
        // symlink in the temporary path would otherwise get in the way of the specs built from it.
        root = std::filesystem::canonical(folder.path()).string();
        // Both possible destinations exist, so a refused trash operation is refused for where the
        // folder lies and not because it is missing.
        std::filesystem::create_directories(root + "/home/.local/share/Trash/files");
        std::filesystem::create_directories(root + "/elsewhere");
        std::ofstream(root + "/x.tvc") << "x";
        operations = std::make_unique<StorageGuardManagedOperations>(
            memory, queue,
            StorageGuardManagedOperationContext{[this] {
                                                    // Runs in the middle of an issue, which lets a test
                                                    // change the shared memory between the request and
                                                    // its answer.
                                                    if (onRefresh) onRefresh();
                                                },
                                                [this] { return std::optional<Uuid>(instance); }, [] { return true; },
                                                [this](uint32_t) { return std::optional<std::string>(root + "/home"); },
                                                [this](const std::string& line) {
                                                    // Lines can arrive from the queue's thread while the
                                                    // test thread searches them.
                                                    std::lock_guard hold(linesLock);
                                                    lines.push_back(line);
                                                },
                                                nullptr, nullptr});
    }
    void TearDown() override {
        // Queued work may still use the operations object, so the queue is emptied before the
        // object goes.
        queue.drain();
        operations.reset();
    }

    // The returned spec carries the identity of the file on disk as well as its path. If the
    // capture fails, the test is marked as failed and the bare spec comes back, so the caller does
    // not dereference an empty result.
    StorageGuardOperationSpec captured(ManagedAction action, const std::string& source,
                                       std::optional<std::string> destination = std::nullopt) {
        StorageGuardOperationSpec spec;
        spec.action = action;
        spec.sourcePath = source;
        spec.destinationPath = destination;
        StorageGuardOperationCaptureError error;
        const auto capture = StorageGuardOperationCapture::capture(spec, error);
        EXPECT_TRUE(capture) << source;
        return capture ? capture->spec : spec;
    }
    static std::vector<uint8_t> actorToken(uint8_t n) { return std::vector<uint8_t>(32, n); }
    // The callback writes to a local variable by reference, so it has to run before sync returns.
    // If no reply has come by then, the caller sees a default one.
    StorageGuardOperationReply issue(
        const StorageGuardOperationSpec& spec, const Uuid& owner, uint8_t peer = 1,
        std::function<bool()> live = [] { return true; }) {
        StorageGuardOperationReply answer;
        queue.sync([&] {
            operations->issue({instance, 0, randomUuid(), actorToken(peer), spec}, instance,
                              {4242, 1000, [](auto) { return true; }}, owner, live,
                              [&](StorageGuardOperationReply reply) { answer = reply; });
        });
        return answer;
    }
    // Reads the shared memory directly without going through the queue, so it also works while the
    // queue is blocked.
    size_t grantCount() {
        return memory->withOperations([](StorageGuardOperationGrants& grants) { return grants.entries().size(); });
    }
    bool logged(const std::string& start) {
        std::lock_guard hold(linesLock);
        for (const auto& line : lines)
            if (line.starts_with(start)) return true;
        return false;
    }

    testing::TemporaryFolder folder;
    std::string root;
    Uuid instance = randomUuid();
    std::shared_ptr<FakeMonotonicClock> clock = std::make_shared<FakeMonotonicClock>();
    SerialQueue queue{"managed operations test", clock};
    std::shared_ptr<StorageGuardMountedMemory> memory = std::make_shared<StorageGuardMountedMemory>();
    std::function<void()> onRefresh;
    std::mutex linesLock;
    std::vector<std::string> lines;
    // Declared last and so destroyed first, while the memory, queue and log used by its callbacks
    // still exist.
    std::unique_ptr<StorageGuardManagedOperations> operations;
};

// The refused attempts each spoil one thing about a request that is accepted at the end. The final
// count of one capture shows that they left none behind.
TEST_F(ManagedOperationsTest, IssuesOnlyWhatItCapturedItself) {
    const Uuid owner = randomUuid();
    auto spec = captured(ManagedAction::delete_, root + "/x.tvc");
    auto stale = spec;
    // The path still names the right file; only the recorded inode is off by one, so the file must
    // be compared again at issue.
    stale.source.inode += 1;
    EXPECT_FALSE(issue(stale, owner).accepted);
    auto notCanonical = spec;
    notCanonical.sourcePath = root + "//x.tvc";
    EXPECT_FALSE(issue(notCanonical, owner).accepted);
    EXPECT_FALSE(issue(spec, owner, 1, [] { return false; }).accepted);
    const auto reply = issue(spec, owner);
    ASSERT_TRUE(reply.accepted);
    ASSERT_TRUE(reply.permit);
    // The fake clock has not moved since the issue, so the permit runs for exactly 10 seconds,
    // counted in nanoseconds.
    EXPECT_EQ(reply.permit->expires, uint64_t(clock->now().count()) + 10'000'000'000ull);
    EXPECT_TRUE(logged("Managed operation issued id=" + reply.permit->id.text() + " action=delete actorPID=4242"));
    EXPECT_EQ(operations->captureCount(), 1u);
}

TEST_F(ManagedOperationsTest, AnOpenStorageGetsNoPermitAndInspectsAsOpen) {
    const auto spec = captured(ManagedAction::delete_, root + "/x.tvc");
    auto snapshot = std::make_shared<StorageGuardMountedSnapshot>();
    snapshot->files.insert(spec.source);
    memory->publish(snapshot);
    EXPECT_FALSE(issue(spec, randomUuid()).accepted);
    StorageGuardOperationInspection inspection;
    queue.sync([&] { inspection = operations->inspect(spec, instance); });
    EXPECT_FALSE(inspection.allowed);
    EXPECT_TRUE(inspection.openStorage);
    // Publishing replaces the whole snapshot, so an empty one means that the file is no longer
    // open.
    memory->publish(std::make_shared<StorageGuardMountedSnapshot>());
    queue.sync([&] { inspection = operations->inspect(spec, instance); });
    EXPECT_TRUE(inspection.allowed);
    EXPECT_FALSE(inspection.openStorage);
    // Nothing is open now, so this refusal is due to the foreign instance alone.
    queue.sync([&] { inspection = operations->inspect(spec, randomUuid()); });
    EXPECT_FALSE(inspection.allowed);
}

TEST_F(ManagedOperationsTest, AMountDuringThePreparationVoidsTheIssue) {
    const auto spec = captured(ManagedAction::delete_, root + "/x.tvc");
    // The invalidation lands inside issue, after the request was made. A permit resting on the
    // older picture must not come out, and neither a grant nor a capture may stay.
    onRefresh = [this] { memory->invalidateOperations(); };
    EXPECT_FALSE(issue(spec, randomUuid()).accepted);
    EXPECT_EQ(grantCount(), 0u);
    EXPECT_EQ(operations->captureCount(), 0u);
}

TEST_F(ManagedOperationsTest, TrashOnlyIntoTheUsersTrash) {
    const Uuid owner = randomUuid();
    // The capture itself succeeds for either folder; it is issue that compares the destination
    // with the home of the user.
    EXPECT_FALSE(issue(captured(ManagedAction::trash, root + "/x.tvc", root + "/elsewhere"), owner).accepted);
    EXPECT_TRUE(issue(captured(ManagedAction::trash, root + "/x.tvc", root + "/home/.local/share/Trash/files"), owner)
                    .accepted);
}

TEST_F(ManagedOperationsTest, ExpiryKeepsTheFenceUntilTheOwnerFinishes) {
    const Uuid owner = randomUuid();
    const auto reply = issue(captured(ManagedAction::delete_, root + "/x.tvc"), owner);
    ASSERT_TRUE(reply.permit);
    // One second past the 10 second life of the permit. The handler runs on the queue's thread,
    // hence the wait for its log line.
    clock->advance(std::chrono::seconds(11));
    EXPECT_TRUE(testing::eventually([&] { return logged("Managed operation expired"); }));
    EXPECT_TRUE(logged("Managed operation expired id=" + reply.permit->id.text() + "; completion fence retained"));
    EXPECT_EQ(grantCount(), 1u);
    // Expiry revokes the grant but leaves its entry and capture in place until finish is called
    // with the right instance and owner.
    EXPECT_TRUE(memory->withOperations([](StorageGuardOperationGrants& g) { return g.entries().front().revoked; }));
    EXPECT_EQ(operations->captureCount(), 1u);

    StorageGuardOperationReply finished;
    queue.sync([&] { finished = operations->finish({randomUuid(), reply.permit->id}, owner, instance); });
    EXPECT_FALSE(finished.accepted) << "another instance releases nothing";
    queue.sync([&] { finished = operations->finish({instance, reply.permit->id}, randomUuid(), instance); });
    EXPECT_FALSE(finished.accepted) << "another owner releases nothing";
    EXPECT_EQ(operations->captureCount(), 1u);
    queue.sync([&] { finished = operations->finish({instance, reply.permit->id}, owner, instance); });
    EXPECT_TRUE(finished.accepted);
    // The permit ran out without being used, and finish reports that while still releasing
    // everything.
    EXPECT_FALSE(finished.consumed);
    EXPECT_EQ(grantCount(), 0u);
    EXPECT_EQ(operations->captureCount(), 0u);
}

TEST_F(ManagedOperationsTest, A129thUnfinishedOperationIsRefused) {
    const Uuid owner = randomUuid();
    for (size_t i = 0; i < StorageGuardManagedOperations::kMaximumCaptures; ++i) {
        const std::string path = root + "/" + std::to_string(i) + ".tvc";
        std::ofstream(path) << "x";
        std::vector<uint8_t> peer(32, 0);
        // The index keeps the tokens distinct as long as the limit is at most 256. The last
        // attempt has a new owner and another token, so only the total can refuse it.
        peer[0] = uint8_t(i);
        peer[1] = 1;
        StorageGuardOperationReply answer;
        queue.sync([&] {
            operations->issue(
                {instance, 0, randomUuid(), peer, captured(ManagedAction::delete_, path)}, instance,
                {1, 1000, [](auto) { return true; }}, owner, [] { return true; },
                [&](StorageGuardOperationReply reply) { answer = reply; });
        });
        ASSERT_TRUE(answer.accepted) << i;
    }
    EXPECT_FALSE(issue(captured(ManagedAction::delete_, root + "/x.tvc"), randomUuid(), 200).accepted);
}

TEST_F(ManagedOperationsTest, ADisconnectionDropsPermitsAtOnceAndCapturesOnTheQueue) {
    const Uuid owner = randomUuid();
    ASSERT_TRUE(issue(captured(ManagedAction::delete_, root + "/x.tvc"), owner).accepted);
    std::mutex held;
    held.lock();
    // Parks the queue behind a mutex held by the test, so that whatever disconnect puts on the
    // queue cannot run yet.
    queue.async([&] { std::lock_guard wait(held); });
    operations->disconnect(owner);
    // The grant is gone although the queue is stuck, so disconnect must have dropped it on the
    // calling thread.
    EXPECT_EQ(grantCount(), 0u);
    held.unlock();
    // The parked task refers to the local mutex, so it has to end before the test returns; the
    // capture goes in the same drain.
    queue.drain();
    EXPECT_EQ(operations->captureCount(), 0u);
}

}  // namespace
}  // namespace tessarine
