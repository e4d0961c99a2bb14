/*
 * Runs real unlink and rename calls on temporary files through a gate that asks the event rules
 * first. With the switch on, a storage-named file can be changed only under a permit. The helper
 * captures the planned operation and issues a grant for the test's own process; the matching call
 * then uses it up. Messages built by hand stand for another process, which a live permit holds
 * off.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "guard/capture/operation_capture.h"
#include "platform/random/random_uuid.h"
#include "tests/guard/events/recording_event_service.h"
#include "tests/support/syscall_gate.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

using PermitAction = StorageGuardOperationSpec::Action;

// lstat does not follow links, so a dangling link still counts as present. Any failure counts as
// absent.
bool permitPathExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The event rules with the switch on over real files: a closed storage file
// changes only through a permit the test issues as the runtime would.
class ManagedPermitRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        // Resolves symbolic links in the temporary path, so that paths built from root name the
        // real directories.
        root = std::filesystem::canonical(folder.path()).string();
        std::filesystem::create_directories(root + "/dir");
        std::filesystem::create_directories(root + "/Trash/files");
        std::ofstream(root + "/dir/x.tvc") << "x";
        events.memory->setEnabled(true);
    }
    // Returns null if either the capture or the grant fails, so callers assert on the result. The
    // capture also supplies the directory descriptors that the tests pass to their calls.
    std::shared_ptr<const StorageGuardOperationCapture> permit(PermitAction action,
                                                               std::optional<std::string> destination) {
        StorageGuardOperationSpec spec;
        spec.action = action;
        spec.sourcePath = root + "/dir/x.tvc";
        spec.destinationPath = std::move(destination);
        StorageGuardOperationCaptureError error;
        auto capture = StorageGuardOperationCapture::capture(spec, error);
        if (!capture) return nullptr;
        // The grant is bound to this process's token, which is why the test's own calls fit it and
        // those of another pid do not.
        const auto token = ProcessToken::current()->bytes();
        const bool issued = events.memory->withOperations([&](StorageGuardOperationGrants& grants) {
            return grants
                .issue(owner, {token.begin(), token.end()}, capture->spec, capture->frozen,
                       uint64_t(events.clock->now().count()))
                .has_value();
        });
        return issued ? capture : nullptr;
    }
    // Looks at the first grant, so a permit must have been issued before. A used grant stays
    // listed and is merely marked.
    bool consumed() {
        return events.memory->withOperations(
            [](StorageGuardOperationGrants& grants) { return grants.entries().front().consumed; });
    }

    TemporaryFolder folder;
    std::string root;
    Uuid owner = randomUuid();
    RecordingEventService events;
    // Declared after events and before calls, because members are initialised in this order and
    // each uses the one before.
    SyscallGate gate{events.source, events.clock, true};
    FileSystemCalls calls = gate.calls();
};

TEST_F(ManagedPermitRulesTest, WithoutAPermitAClosedStorageStays) {
    // Cleared so that EPERM below can only come from this call.
    errno = 0;
    EXPECT_EQ(calls.unlinkat(AT_FDCWD, (root + "/dir/x.tvc").c_str(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(permitPathExists(root + "/dir/x.tvc"));
}

TEST_F(ManagedPermitRulesTest, ADeletePermitAllowsExactlyOneUnlink) {
    const auto capture = permit(PermitAction::delete_, std::nullopt);
    ASSERT_TRUE(capture);
    EXPECT_EQ(calls.unlinkat(capture->sourceDirectory, "x.tvc", 0), 0);
    EXPECT_FALSE(permitPathExists(root + "/dir/x.tvc"));
    EXPECT_TRUE(consumed());
    // Unlike an ordinary allowed unlink, one that passes by a permit leaves an audit line.
    const auto lines = events.authLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("denied=false managedPermit=true"), std::string::npos) << lines.front();

    // Used up: the next fitting call of the process is refused.
    std::ofstream(root + "/dir/x.tvc") << "again";
    errno = 0;
    EXPECT_EQ(calls.unlinkat(AT_FDCWD, (root + "/dir/x.tvc").c_str(), 0), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(ManagedPermitRulesTest, ATrashPermitMovesBetweenTheHeldDirectories) {
    const auto capture = permit(PermitAction::trash, root + "/Trash/files");
    ASSERT_TRUE(capture);
    ASSERT_TRUE(capture->destinationDirectory);
    // The permit names the trash folder, not the final name, so "x 2.tvc" is accepted.
    // RENAME_NOREPLACE makes the call fail instead of overwriting a file of that name.
    EXPECT_EQ(
        calls.renameat2(capture->sourceDirectory, "x.tvc", *capture->destinationDirectory, "x 2.tvc", RENAME_NOREPLACE),
        0);
    EXPECT_TRUE(permitPathExists(root + "/Trash/files/x 2.tvc"));
    EXPECT_TRUE(consumed());
}

TEST_F(ManagedPermitRulesTest, AnotherProcessCannotMoveAFolderAboveWhileThePermitLives) {
    ASSERT_TRUE(permit(PermitAction::delete_, std::nullopt));
    GuardEventMessage message;
    message.action = GuardEventAction::permission;
    message.kind = GuardEventKind::rename;
    message.actor.token = ProcessToken::current().value_or(ProcessToken{});
    // A different pid is enough to make the actor another process.
    message.actor.token.pid += 1;
    struct stat status {};
    ASSERT_EQ(::stat((root + "/dir").c_str(), &status), 0);
    // Filled before status is reused for the root folder. Nothing is published to the index here,
    // so refusing to move this folder rests on the live permit alone, as the allowed delivery
    // after revocation confirms.
    message.target = {root + "/dir", false, status.st_dev, status.st_ino, status.st_mode};
    ASSERT_EQ(::stat(root.c_str(), &status), 0);
    message.destination = {root, false, status.st_dev, status.st_ino, status.st_mode};
    message.newName = "moved";
    EXPECT_EQ(events.source.deliver(message).allowed, std::optional<bool>(false));
    // Once revoked, the permit has nothing to say to other processes.
    events.memory->invalidateOperations();
    EXPECT_EQ(events.source.deliver(message).allowed, std::optional<bool>(true));
}

}  // namespace
}  // namespace tessarine::testing
