#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "tests/app/volumes/local_mount_test_support.h"

namespace tessarine {
namespace {

using testing::attemptLocalMount;
using testing::errorLabel;
using testing::FakeManager;
using testing::localMountRequest;

void writeFileOfSize(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'c');
}

// The source as the engine vets it, taken off the main thread.
StorageSourceAccess inspectedOffMain(const std::string& path, bool readOnly) {
    return std::async(std::launch::async,
                      [&] { return StorageSourceAccess::inspect(StorageURL::fileURL(path), readOnly); })
        .get();
}

// A storage being mounted at /a/x.tvc is reached again under other paths: a
// hard link waits for it, and once it is mounted a hard link, a symbolic link
// and a bind mount of its folder are all the mounted storage; a copy is
// another file.
TEST(LocalSourceClaims, DISABLED_TheSameFileUnderAnotherPathIsTheMountedStorage) {
    testing::VolumeTestFolder folder;
    namespace fs = std::filesystem;
    const std::string a = folder.path() + "/a", other = folder.path() + "/o";
    fs::create_directories(a);
    fs::create_directories(other);
    const std::string x = a + "/x.tvc";
    writeFileOfSize(x, 64 << 10);
    const std::string hardLink = other + "/y.tvc";
    fs::create_hard_link(x, hardLink);
    const std::string symbolicLink = other + "/z.tvc";
    fs::create_symlink(x, symbolicLink);
    const std::string copy = other + "/x.tvc";
    fs::copy_file(x, copy);

    FakeManager fixture;
    fixture.fake.bindEngine();
    fixture.fake.isSMBSource.setDefaultValue(false);
    std::atomic<bool> release{false};
    fixture.fake.guardReserve.blocking = true;
    fixture.fake.guardReserve.push([&release](std::string) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::optional<StorageGuardMountLease>();
    });
    VolumeManager& manager = *fixture.manager;

    QCoro::Task<std::string> first = attemptLocalMount(manager, localMountRequest(x, true));
    ASSERT_TRUE(testing::pumpUntil([&] { return fixture.fake.count("guardReserve") == 1; }));
    EXPECT_EQ(manager.mounting(), std::set<std::string>{x});
    ASSERT_EQ(manager.localSourceClaims().size(), 1u);

    // Still mounting: the hard link waits for it.
    EXPECT_EQ(QCoro::waitFor(attemptLocalMount(manager, localMountRequest(hardLink, true))),
              errorLabel(MountError::mountInProgress("x")));

    // The route records the volume.
    MountedVolume mounted = testing::mountedVolume("x", x, folder.path() + "/mp");
    mounted.readOnly = true;
    manager.appendVolume(mounted);
    const std::string alreadyMounted = errorLabel(MountError::alreadyMounted(mounted));
    EXPECT_EQ(QCoro::waitFor(attemptLocalMount(manager, localMountRequest(hardLink, true))), alreadyMounted);
    EXPECT_EQ(QCoro::waitFor(attemptLocalMount(manager, localMountRequest(symbolicLink, true))), alreadyMounted);
    testing::BindMount bound(a, folder.path() + "/bound");
    if (bound.mounted()) {
        EXPECT_EQ(QCoro::waitFor(attemptLocalMount(manager, localMountRequest(folder.path() + "/bound/x.tvc", true))),
                  alreadyMounted);
    } else {
        ADD_FAILURE() << "no bind mount without root; that case was not tried";
    }
    EXPECT_EQ(fixture.fake.count("guardReserve"), 1u);
    EXPECT_EQ(fixture.fake.count("noteExistingReadOnly"), 0u);

    // A copy is another file: admitted, it is reserved and probed.
    const std::string copied = QCoro::waitFor(attemptLocalMount(manager, localMountRequest(copy, true)));
    EXPECT_NE(copied, alreadyMounted);
    const std::vector<testing::FakeCall> calls = fixture.fake.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), testing::FakeCall{"guardReserve", {copy}}), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), testing::FakeCall{"probe", {copy}}), calls.end());

    // The caller vetted the copy at another size.
    StorageSourceAccess expected = inspectedOffMain(copy, true);
    LocalMountRequest vetted = localMountRequest(copy, true);
    vetted.expectedSource = expected;
    vetted.expectedSource->size += 1;
    EXPECT_EQ(QCoro::waitFor(attemptLocalMount(manager, vetted)),
              errorLabel(StorageSourceAccessError(StorageSourceAccessError::Kind::changed)));

    release = true;
    QCoro::waitFor(std::move(first));
    // The mounted volume keeps its claim; nothing else is left.
    EXPECT_TRUE(manager.mounting().empty());
    ASSERT_EQ(manager.localSourceClaims().size(), 1u);
    EXPECT_EQ(manager.localSourceClaims().begin()->first, x);
}

// A read-write request for a storage mounted read-only shows the alert once;
// in the full edition a writable holder is simply already mounted.
TEST(LocalSourceClaims, AlreadyMountedErrorNotesAReadOnlyHolderOnce) {
    FakeManager fixture;
    MountedVolume readOnly = testing::mountedVolume("r", "/s/r.tvc", "/mp/r");
    readOnly.readOnly = true;
    EXPECT_EQ(errorLabel(fixture.manager->alreadyMountedError(readOnly, false)),
              errorLabel(MountError::alreadyMounted(readOnly)));
    EXPECT_EQ(fixture.fake.count("noteExistingReadOnly"), 1u);
    EXPECT_EQ(errorLabel(fixture.manager->alreadyMountedError(readOnly, true)),
              errorLabel(MountError::alreadyMounted(readOnly)));
    MountedVolume writable = testing::mountedVolume("w", "/s/w.tvc", "/mp/w");
    EXPECT_EQ(errorLabel(fixture.manager->alreadyMountedError(writable, false)),
              errorLabel(MountError::alreadyMounted(writable)));
    EXPECT_EQ(fixture.fake.count("noteExistingReadOnly"), 1u);
}

// An attached image of the same file: without a mount point it is busy; with
// one the error names a volume made from the new source.
TEST(LocalSourceClaims, ExistingContainerMountsAreCheckedByPathAndIdentity) {
    testing::VolumeTestFolder folder;
    const std::string x = folder.path() + "/x.tvc";
    writeFileOfSize(x, 4096);
    const StorageSourceAccess source = inspectedOffMain(x, true);

    FakeManager fixture;
    AttachedImage image;
    image.path = folder.path() + "/./x.tvc";
    image.mountPoint = "/media/x";
    image.device = "/dev/loop9";
    image.readOnly = true;
    fixture.fake.existingTVCMounts.pushValue(std::vector<AttachedImage>{image});
    auto claim = [&](bool readOnly) -> QCoro::Task<std::string> {
        try {
            co_await fixture.manager->claimLocalSource(source, readOnly);
            co_return "free";
        } catch (...) {
            co_return errorLabel(std::current_exception());
        }
    };
    const std::string refused = QCoro::waitFor(claim(false));
    EXPECT_NE(refused.find("MountError#7"), std::string::npos) << refused;  // alreadyMounted
    EXPECT_EQ(fixture.fake.count("noteExistingReadOnly"), 1u);

    image.mountPoint.reset();
    fixture.fake.existingTVCMounts.pushValue(std::vector<AttachedImage>{image});
    EXPECT_EQ(QCoro::waitFor(claim(true)), testing::posixLabel(EBUSY));

    // Without the member: the read-only source paths decide.
    fixture.fake.withOptionalMembers = false;
    fixture.rebuild();
    fixture.fake.attachedImages.pushValue(std::vector<AttachedImage>{});
    AttachedImage elsewhere;
    elsewhere.path = folder.path() + "/../" + std::filesystem::path(folder.path()).filename().string() + "/x.tvc";
    fixture.fake.attachedImages.pushValue(std::vector<AttachedImage>{elsewhere});
    EXPECT_EQ(QCoro::waitFor(claim(true)), testing::posixLabel(EBUSY));
    EXPECT_EQ(QCoro::waitFor(claim(true)), "free");
    EXPECT_TRUE(fixture.manager->localSourceClaims().empty());
}

}  // namespace
}  // namespace tessarine
