/*
 * Follows one refused rename from the system call gate to the user who caused it. The refusal
 * shows up as an errno, as an AUTH line and as a notice queued in the server, which a client then
 * fetches and acknowledges over the socket. The snapshot has to be published before the gate is
 * used, and the log capture starts first because the final counts cover the whole test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "guard/events/control_server_hooks.h"
#include "platform/log/unified_log.h"
#include "tests/guard/control/in_process_guard.h"
#include "tests/guard/events/leased_storage.h"
#include "tests/guard/events/recording_event_service.h"
#include "tests/support/syscall_gate.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine {
namespace {

using guard_testing::InProcessGuard;

// The rules bound to the server as the service binds them: a refusal made by
// this process's own file call reaches its user over the socket.
TEST_F(InProcessGuard, ARefusedRenameThroughTheGateIsNoticedByItsUserUntilAcknowledged) {
    UnifiedLogCapture log;
    testing::LeasedStorageFolder leased;
    testing::RecordingEventService events(storageGuardEventServerHooks(*server), clock);
    events.publish(leased.snapshot());
    testing::SyscallGate gate(events.source, clock, true);

    const std::string inner = leased.folder.file("Storages/inner");
    // Cleared so that a leftover EPERM cannot pass for the gate's answer.
    errno = 0;
    EXPECT_EQ(
        gate.calls().renameat2(AT_FDCWD, inner.c_str(), AT_FDCWD, leased.folder.file("Storages/moved").c_str(), 0), -1);
    EXPECT_EQ(errno, EPERM);
    // The disk is checked as well as the return value: the storage is still at its old path and
    // nothing appeared at the target.
    EXPECT_TRUE(std::filesystem::is_regular_file(leased.storage));
    EXPECT_FALSE(std::filesystem::exists(leased.folder.file("Storages/moved")));
    const auto lines = events.authLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("AUTH event=6 seq=1 denied=true ")) << lines[0];
    EXPECT_NE(lines[0].find(" actorPID=" + std::to_string(::getpid()) + " "), std::string::npos) << lines[0];

    auto channel = connect();
    const auto batch = fetchNotices(*channel);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->notices.size(), 1u);
    EXPECT_EQ(batch->notices[0].reason, StorageGuardDenialNotice::Reason::openStorage);
    EXPECT_FALSE(batch->notices[0].source) << "a folder above the storage is not named";
    EXPECT_TRUE(batch->requiresAcknowledgement);
    const auto again = fetchNotices(*channel);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->notices, batch->notices) << "fetching does not consume";

    // A missing reply counts as not accepted. The acknowledgement carries the instance from the
    // fetched batch along with the identifiers.
    auto accepted = [&](const std::vector<Uuid>& ids) {
        const auto reply = acknowledgeNotices(*channel, {batch->instance, ids});
        return reply && reply->accepted;
    };
    // Eight identifiers are the most one acknowledgement may carry. The count decides here, not
    // whether they are known: nine are refused, eight unknown ones are accepted.
    EXPECT_FALSE(accepted(unknownNoticeIds(9))) << "9 identifiers";
    EXPECT_TRUE(accepted(unknownNoticeIds(8))) << "8 distinct unknown identifiers";
    EXPECT_EQ(fetchNotices(*channel)->notices, batch->notices) << "unknown identifiers remove nothing";
    EXPECT_TRUE(accepted({batch->notices[0].id}));
    const auto emptied = fetchNotices(*channel);
    ASSERT_TRUE(emptied);
    EXPECT_TRUE(emptied->notices.empty());

    const auto delivery = log.messages("notice-delivery");
    auto count = [&](const std::string& line) { return std::count(delivery.begin(), delivery.end(), line); };
    EXPECT_EQ(count("Warning queued; reason=openStorage trashMove=false"), 1);
    // Four fetches were made, but the last found the queue empty, so three of them read a batch of
    // one.
    EXPECT_EQ(count("Warning batch read without consuming; count=1"), 3);
    EXPECT_EQ(count("Warning acknowledgement accepted; count=8"), 1);
    EXPECT_EQ(count("Warning acknowledgement accepted; count=1"), 1);
}

}  // namespace
}  // namespace tessarine
