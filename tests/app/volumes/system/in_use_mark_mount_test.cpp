// The full edition's in-use mark through the volume manager, with the real
// engine and the full edition's module host: a writable mount writes this
// computer's mark, its eject clears it, and another computer's mark keeps
// the container from being written over.
#include <gtest/gtest.h>

#include <fstream>

#include "app/runtime/mount_texts.h"
#include "app/volumes/system/system_adapters.h"
#include "tests/app/volumes/system/in_use_mark_rig.h"

namespace tessarine {
namespace {

using testing::inUseMarkOf;
using testing::InUseMarkRig;

TEST(InUseMarkMount, AWritableMountWritesThisComputersMarkAndItsEjectClearsIt) {
    if (auto reason = testing::inUseMarkMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    InUseMarkRig rig;
    ASSERT_TRUE(rig.ready());
    auto container = rig.container("Mine.tvc");
    ASSERT_TRUE(container);

    const InUseMarkRig::Outcome mounted = rig.mount(container->path(), false);
    ASSERT_TRUE(mounted.volume) << testing::describeError(mounted.failure) << rig.manager->log().toStdString();
    EXPECT_FALSE(mounted.volume->readOnly);
    const std::optional<std::string> mark = inUseMarkOf(container->path());
    ASSERT_TRUE(mark);
    EXPECT_TRUE(isInUseMarkOfThisMachine(*mark, computerName())) << *mark;
    EXPECT_EQ(mounted.volume->inUseMark, mark);
    EXPECT_TRUE(rig.askedHolders.empty());
    // The host's volume takes writes.
    EXPECT_TRUE(testing::isTessarineMount(mounted.volume->mountPoint));
    EXPECT_TRUE(std::ofstream(mounted.volume->mountPoint + "/written.txt") << "written");
    std::string back;
    std::ifstream(mounted.volume->mountPoint + "/written.txt") >> back;
    EXPECT_EQ(back, "written");

    rig.eject(*mounted.volume);
    EXPECT_EQ(inUseMarkOf(container->path()), std::nullopt);
    EXPECT_TRUE(rig.manager->volumes().empty());
}

// Whatever the user answers, the other computer's mark stays: a cancel
// mounts nothing, a read-only opening leaves the mark as it was.
TEST(InUseMarkMount, AnotherComputersMarkIsNeverWrittenOver) {
    if (auto reason = testing::inUseMarkMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    InUseMarkRig rig;
    ASSERT_TRUE(rig.ready());
    auto container = rig.container("Theirs.tvc");
    ASSERT_TRUE(container);
    testing::plantInUseMark(container->path(), std::string("E:Laptop"));

    rig.busyDecision = TVCBusyDecision::cancel;
    const InUseMarkRig::Outcome cancelled = rig.mount(container->path(), false);
    EXPECT_FALSE(cancelled.volume);
    EXPECT_EQ(rig.askedHolders, std::vector<std::string>{inUseMarkHolderDisplayName("E:Laptop")});
    EXPECT_EQ(inUseMarkOf(container->path()), "E:Laptop");
    EXPECT_TRUE(rig.manager->volumes().empty());

    rig.busyDecision = TVCBusyDecision::readOnly;
    const InUseMarkRig::Outcome readOnly = rig.mount(container->path(), false);
    ASSERT_TRUE(readOnly.volume) << testing::describeError(readOnly.failure) << rig.manager->log().toStdString();
    EXPECT_TRUE(readOnly.volume->readOnly);
    EXPECT_EQ(readOnly.volume->inUseMark, std::nullopt);
    EXPECT_EQ(inUseMarkOf(container->path()), "E:Laptop");
    rig.eject(*readOnly.volume);
    EXPECT_EQ(inUseMarkOf(container->path()), "E:Laptop");
}

}  // namespace
}  // namespace tessarine
