#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "guard/events/mount_table_source.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_tmpfs.h"
#include "tests/support/temporary_folder.h"

namespace tessarine::testing {
namespace {

TEST(MountTableEventSourceTest, DeliversNothingButMountNotifications) {
    const MountTableEventSource source;
    EXPECT_FALSE(source.capabilities().unlinkAndRenamePermissions);
    EXPECT_FALSE(source.capabilities().creationNotifications);
    EXPECT_TRUE(source.capabilities().mountNotifications);
}

TEST(MountTableEventSourceTest, EachMountAndUnmountIsOneNotification) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    std::mutex lock;
    std::vector<GuardEventMessage> received;
    auto count = [&] {
        std::lock_guard hold(lock);
        return received.size();
    };
    MountTableEventSource source;
    std::string reason;
    ASSERT_TRUE(source.connect(
        [&](const GuardEventMessage& message) {
            std::lock_guard hold(lock);
            received.push_back(message);
        },
        reason))
        << reason;
    EXPECT_FALSE(source.connect([](const GuardEventMessage&) {}, reason));

    TemporaryFolder folder;
    ScopedTmpfs tmpfs(folder.path(), "size=64k");
    ASSERT_TRUE(tmpfs.mounted());
    ASSERT_TRUE(eventually([&] { return count() >= 1; }));
    tmpfs.unmount();
    ASSERT_TRUE(eventually([&] { return count() >= 2; }));
    std::lock_guard hold(lock);
    for (const auto& message : received) {
        EXPECT_EQ(message.action, GuardEventAction::notification);
        EXPECT_EQ(message.kind, GuardEventKind::mount);
    }
    EXPECT_LT(received[0].sequence, received.back().sequence);
}

TEST(MountTableEventSourceTest, AnUnreadableTableIsRefusedWithAReason) {
    MountTableEventSource source("/nonexistent/mountinfo");
    std::string reason;
    EXPECT_FALSE(source.connect([](const GuardEventMessage&) {}, reason));
    EXPECT_NE(reason.find("/nonexistent/mountinfo"), std::string::npos);
}

}  // namespace
}  // namespace tessarine::testing
