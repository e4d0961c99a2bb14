// The reader edition writes no in-use mark: a mount asked to be writable
// opens read-only through the shipped host and leaves the mark as it was,
// and every write of a mark is refused, by the live record and by the
// engine's interface, with the read-only result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/policy/storage_build_policy.h"
#include "tests/app/volumes/system/in_use_mark_rig.h"

namespace tessarine {
namespace {

using testing::inUseMarkOf;
using testing::InUseMarkRig;

// Runs the same steps for an unmarked container and for one holding "E:Laptop", and reads the mark
// again after the mount and after the eject, so a write at either moment shows up.
TEST(InUseMarkReader, AMountAskedToBeWritableLeavesEveryMarkAsItWas) {
    if (auto reason = testing::inUseMarkMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    InUseMarkRig rig;
    ASSERT_TRUE(rig.ready());
    for (const std::optional<std::string>& mark :
         {std::optional<std::string>(), std::optional<std::string>("E:Laptop")}) {
        SCOPED_TRACE(mark.value_or("unmarked"));
        auto container = rig.container("Vault.tvc");
        ASSERT_TRUE(container);
        if (mark) testing::plantInUseMark(container->path(), mark);
        // The false asks for a writable mount. The volume must still come back with readOnly set,
        // and with no mark of its own even in the round where the container carries one.
        const InUseMarkRig::Outcome mounted = rig.mount(container->path(), false);
        ASSERT_TRUE(mounted.volume) << testing::describeError(mounted.failure) << rig.manager->log().toStdString();
        EXPECT_TRUE(mounted.volume->readOnly);
        EXPECT_EQ(mounted.volume->inUseMark, std::nullopt);
        EXPECT_TRUE(testing::isTessarineMount(mounted.volume->mountPoint));
        EXPECT_EQ(inUseMarkOf(container->path()), mark);
        rig.eject(*mounted.volume);
        EXPECT_EQ(inUseMarkOf(container->path()), mark);
        EXPECT_TRUE(rig.askedHolders.empty()) << "a mark nobody may write over is not put to the user";
    }
}

// Rethrows the stored exception to look at its type. A null pointer, meaning the call succeeded,
// falls through to false, and so does an exception of another type or kind, so only the read-only
// edition's own refusal counts.
bool refusedAsReadOnlyEdition(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const StorageBuildPolicyError& refusal) {
        return refusal.kind() == StorageBuildPolicyError::Kind::readOnlyEdition;
    } catch (...) {
    }
    return false;
}

TEST(InUseMarkReader, EveryMarkWriteIsRefusedWithTheReadOnlyResult) {
    if (auto reason = testing::inUseMarkMountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    InUseMarkRig rig;
    ASSERT_TRUE(rig.ready());
    auto container = rig.container("Marked.tvc");
    ASSERT_TRUE(container);
    const std::string path = container->path();
    testing::plantInUseMark(path, std::string("E:Laptop"));
    VolumeManagerSystem system = makeLiveVolumeManagerSystem();
    StorageSourceAccess access;
    // The inspection fills access through a reference capture, and the claim and the clearing
    // below read it, so the helper has to finish the work before it returns.
    testing::offMainThread([&] { access = StorageSourceAccess::inspect(StorageURL::fileURL(path), true); });

    EXPECT_TRUE(refusedAsReadOnlyEdition(testing::await(system.storageFile->setBusiedName(path, "M:Mine")).error));
    EXPECT_TRUE(refusedAsReadOnlyEdition(testing::await(system.storageFile->setBusiedName(path, std::nullopt)).error));
    EXPECT_TRUE(refusedAsReadOnlyEdition(
        testing::await(system.storageFile->claimBusyTVC(StorageURL::fileURL(path), access, "E:Laptop", "M:Mine",
                                                        std::vector<uint8_t>(32)))
            .error));
    // Clearing is the odd one out: it reports no error but a false result. The fallback of true
    // makes a missing value fail the check too.
    const testing::Outcome<bool> cleared =
        testing::await(system.storageFile->clearOwnedBusyMark(path, "E:Laptop", access.identity));
    EXPECT_FALSE(cleared.error) << testing::describeError(cleared.error);
    EXPECT_FALSE(cleared.value.value_or(true));

    // The engine's interface, on a descriptor open for writing: EROFS, the
    // mark and its clearing alike.
    testing::offMainThread([&] {
        // Opened for reading and writing, so that EROFS cannot be put down to a descriptor without
        // write access.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // A failed assertion here leaves only the lambda, so the final check of the mark still
        // runs.
        ASSERT_GE(fd, 0);
        const std::string mark = "M:Mine";
        int32_t status = 0;
        // The length includes the terminating zero byte: "M:Mine" has 6 characters, so 7 bytes are
        // passed.
        EXPECT_EQ(
            tvm_tvc_busy_write(fd, reinterpret_cast<const uint8_t*>(mark.c_str()), mark.size() + 1, &status, nullptr),
            (TVMTVCResult{1, EROFS}));
        // A null pointer with length 0 is the form that clears the mark.
        EXPECT_EQ(tvm_tvc_busy_write(fd, nullptr, 0, &status, nullptr), (TVMTVCResult{1, EROFS}));
        ::close(fd);
    });
    // The mark planted at the start must have outlived each of the refused calls above.
    EXPECT_EQ(inUseMarkOf(path), "E:Laptop");
}

}  // namespace
}  // namespace tessarine
