/*
 * Drives VolumeManager's storage creation and its SMB write policy against small mounted volumes
 * and fakes. The create coroutine turns each result or exception into one string, and
 * QCoro::waitFor runs it to its end, so a test compares a whole outcome in one line. Volumes of a
 * chosen size make the space check pass or refuse at known numbers. StorageOperationScope's
 * counter and flag are static and thus shared by all tests here, so each test that touches them
 * has to leave them at zero and false.
 */
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/volumes/smb_write_policy.h"
#include "app/volumes/storage_creation.h"
#include "base/errors/platform_error.h"
#include "engine/session/storage_session.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/engine/creation/full/creation_fixture.h"

namespace tessarine {
namespace {

using testing::FakeManager;
constexpr uint64_t kMiB = 1048576;

// A tmpfs of a given size mounted on a folder of its own; unmounted and
// removed when it goes. Needs root.
class SizedTmpfs {
public:
    // Empty means the test can run; tests ask this before they build a volume.
    static std::string skipReason() { return geteuid() == 0 ? "" : "needs root to mount a tmpfs of a given size"; }

    // mkdtemp fills in the pattern in place. If it fails, the path stays empty and the destructor
    // has nothing to undo; if only the mount fails, the folder is still removed. Either way
    // ready() is false, so tests assert it first.
    explicit SizedTmpfs(const std::string& size) {
        char pattern[] = "/tmp/tessarine-creation-tmpfs-XXXXXX";
        if (!mkdtemp(pattern)) return;
        path_ = pattern;
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           ("size=" + size + ",mode=0700").c_str()) == 0;
    }
    ~SizedTmpfs() {
        // A plain unmount fails while something on the volume is still open; the lazy one then
        // detaches it from the folder, which rmdir could not remove as a mount point.
        if (mounted_ && umount2(path_.c_str(), 0) != 0) umount2(path_.c_str(), MNT_DETACH);
        if (!path_.empty()) rmdir(path_.c_str());
    }
    // A copy would unmount and remove the same folder a second time.
    SizedTmpfs(const SizedTmpfs&) = delete;
    SizedTmpfs& operator=(const SizedTmpfs&) = delete;

    bool ready() const { return mounted_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    uint64_t freeBytes() const {
        // Zeroed first, so a failing statvfs yields 0 free bytes and not a random number.
        struct statvfs facts {};
        statvfs(path_.c_str(), &facts);
        return uint64_t(facts.f_bavail) * facts.f_frsize;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// The outcome of one createStorage call as text, so that tests compare it whole.
QCoro::Task<std::string> create(VolumeManager& manager, const std::string& path, uint64_t size,
                                std::optional<TVCAdvancedCreationRequest> request = std::nullopt,
                                TVCNativeFileSystem fileSystem = TVCNativeFileSystem::automatic) {
    // The first handler that matches wins, so the specific errors stand before std::exception,
    // which would otherwise take those derived from it and lose their numbers.
    try {
        co_await manager.createStorage(StorageURL::fileURL(path), "correct horse", size, nullptr, std::move(request),
                                       fileSystem);
    } catch (const StorageCreationError& error) {
        co_return "insufficientSpace(" + std::to_string(error.required()) + ", " + std::to_string(error.available()) +
            ")";
    } catch (const MountError& error) {
        co_return "MountError: " + error.description();
    } catch (const SMBAccessPolicyError& error) {
        co_return "SMBAccessPolicyError " + std::to_string(error.errorCode());
    } catch (const PlatformError& error) {
        co_return error.errorDomain() + " " + std::to_string(error.errorCode());
    } catch (const std::exception& error) {
        co_return std::string("error: ") + error.what();
    }
    co_return "created";
}

// Without a line break the whole log is the last line. The time prefix is 11 characters, the space
// included; a line no longer than that comes back uncut.
std::string lastLogLine(const VolumeManager& manager) {
    const std::string log = manager.log().toStdString();
    const std::string line = log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
    // Without the "[HH:mm:ss] " in front.
    return line.size() > 11 ? line.substr(11) : line;
}

TEST(StorageCreation, ASmallVolumeRefusesBeforeTheEngineIsCalled) {
    if (!SizedTmpfs::skipReason().empty()) GTEST_SKIP() << SizedTmpfs::skipReason();
    SizedTmpfs volume("8m");
    ASSERT_TRUE(volume.ready());
    // The exact figure matters, because the refusal below quotes it as 8388608.
    ASSERT_EQ(volume.freeBytes(), 8 * kMiB);
    FakeManager fixture;
    // The 5 MiB asked for are raised to the 10 MiB minimum, 10485760 bytes, which the 8 MiB volume
    // cannot hold. Without the minimum the request would fit.
    EXPECT_EQ(QCoro::waitFor(create(*fixture.manager, volume.file("small.tvc"), 5 * kMiB)),
              "insufficientSpace(10485760, 8388608)");
    // An archive needs 1 MiB only; the check lets it through to the engine.
    EXPECT_EQ(creationSpace(StorageURL::fileURL(volume.file("a.tva")), 0).required, kMiB);
    // A refusal leaves no trace: no file, no log line and no operation still counted.
    EXPECT_FALSE(std::filesystem::exists(volume.file("small.tvc")));
    EXPECT_TRUE(fixture.manager->log().isEmpty());
    EXPECT_EQ(StorageOperationScope::activeStorageOperations, 0);

    // The file a new storage replaces counts as room.
    {
        int fd = ::open(volume.file("old.tvc").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Real bytes are written because a tmpfs gives out room only for written pages; a file
        // merely extended to 4 MiB would leave the free space as it was.
        std::vector<char> bytes(4 * kMiB, 'x');
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::close(fd);
    }
    CreationSpace space = creationSpace(StorageURL::fileURL(volume.file("old.tvc")), 5 * kMiB);
    EXPECT_EQ(space.required, 10 * kMiB);
    EXPECT_EQ(space.available, 8 * kMiB);  // 4 MiB free and the 4 MiB file
}

TEST(StorageCreation, OnExFATTheRoomNeededIsDoubled) {
    using creation_test::ImageMount;
    if (!ImageMount::skipReason(ImageMount::Kind::exfatFuse).empty())
        GTEST_SKIP() << ImageMount::skipReason(ImageMount::Kind::exfatFuse);
    ImageMount volume(ImageMount::Kind::exfatFuse, "18M");
    ASSERT_TRUE(volume.ready());
    struct statvfs facts {};
    ASSERT_EQ(statvfs(volume.mountPoint().c_str(), &facts), 0);
    const uint64_t free = uint64_t(facts.f_bavail) * facts.f_frsize;
    // These bounds give the test its meaning: 10 MiB would fit once but not twice, so only the
    // doubling can cause the refusal.
    ASSERT_GT(free, 10 * kMiB);
    ASSERT_LT(free, 20 * kMiB);
    FakeManager fixture;
    // Twice 10485760 is 20971520. The free space depends on how the image was formatted, so it is
    // measured and not written out.
    EXPECT_EQ(QCoro::waitFor(create(*fixture.manager, volume.file("new.tvc"), 10 * kMiB)),
              "insufficientSpace(20971520, " + std::to_string(free) + ")");
    EXPECT_FALSE(std::filesystem::exists(volume.file("new.tvc")));
}

TEST(StorageCreation, AContainerIsCreatedLoggedNotedAndReopens) {
    if (!SizedTmpfs::skipReason().empty()) GTEST_SKIP() << SizedTmpfs::skipReason();
    // Room for all three containers made below: 16 MiB, 10 MiB and one byte over 10 MiB, each with
    // whatever the format adds.
    SizedTmpfs volume("64m");
    ASSERT_TRUE(volume.ready());
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    const std::vector<StorageURL> recents = {StorageURL::fileURL(volume.file("big.tvc"))};
    // The fake is given this list up front, so the noteRecent count below is what shows that the
    // creation reported its file.
    fixture.fake.recentContainers.setDefaultValue(recents);

    const std::string path = volume.file("big.tvc");
    ASSERT_EQ(QCoro::waitFor(create(manager, path, 16 * kMiB)), "created");
    EXPECT_EQ(lastLogLine(manager), "created " + path + " (16 MB TVC container)");
    EXPECT_EQ(fixture.fake.count("noteRecent"), 1u);
    ASSERT_EQ(manager.recentContainers().size(), 1u);
    EXPECT_EQ(manager.recentContainers()[0].path(), path);
    EXPECT_EQ(StorageOperationScope::activeStorageOperations, 0);
    {
        // Opening the file again with the same password shows that a usable container was written,
        // not just a file of the right size.
        StorageSession session(path, "correct horse", true);
        EXPECT_EQ(session.kind(), StorageSession::Kind::container);
        session.close();
    }
    EXPECT_GE(std::filesystem::file_size(path), 16 * kMiB);

    // Sizes below the floor become 10 MiB; one byte above it stays and is
    // logged in whole mebibytes.
    ASSERT_EQ(QCoro::waitFor(create(manager, volume.file("one.tvc"), 1)), "created");
    EXPECT_EQ(lastLogLine(manager), "created " + volume.file("one.tvc") + " (10 MB TVC container)");
    EXPECT_GE(std::filesystem::file_size(volume.file("one.tvc")), 10 * kMiB);
    // 10485761 is 10 MiB and one byte; divided by 1048576 and rounded down it is logged as 10.
    ASSERT_EQ(QCoro::waitFor(create(manager, volume.file("odd.tvc"), 10485761)), "created");
    EXPECT_EQ(lastLogLine(manager), "created " + volume.file("odd.tvc") + " (10 MB TVC container)");
}

TEST(StorageCreation, TheGateChecksArgumentsPolicyAndRoute) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    testing::VolumeTestFolder folder;
    const std::string path = folder.path() + "/x.tva";
    // An archive takes no file system of its own.
    EXPECT_EQ(QCoro::waitFor(create(manager, path, 0, std::nullopt, TVCNativeFileSystem::exfat)),
              "NSPOSIXErrorDomain " + std::to_string(EINVAL));

    // While the policy changes, nothing starts and nothing is counted.
    StorageOperationScope::smbSettingChangeInProgress = true;
    EXPECT_EQ(QCoro::waitFor(create(manager, folder.path() + "/y.tvc", 16 * kMiB)), "SMBAccessPolicyError 2");
    StorageOperationScope::smbSettingChangeInProgress = false;
    EXPECT_EQ(StorageOperationScope::activeStorageOperations, 0);

    // With only the block-device route an archive cannot be made.
    FakeManager rebuilt;
    rebuilt.fake.usesBlockDevice = true;
    VolumeManager::Environment environment;
    // The clock is borrowed by pointer from the second fixture, which is declared before the
    // manager and therefore destroyed after it.
    environment.clock = &rebuilt.fake.clock;
    environment.neighbours = rebuilt.fake.neighbours();
    environment.defaults.emplace(folder.path() + "/defaults.json");
    VolumeManager blockManager(rebuilt.fake.system(), nullptr, std::move(environment));
    EXPECT_EQ(QCoro::waitFor(create(blockManager, path, 0)),
              "MountError: “x.tva” is a Tessarine archive (.tva). TVA archives require the file route of tessarinefs.");
    EXPECT_EQ(StorageOperationScope::activeStorageOperations, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StorageCreation, SMBPolicyChangeWaitsForStorageOperations) {
    FakeManager fixture;
    // The coroutine reads the fixture through the lambda's captures, so the lambda has to outlive
    // it; it is a named local and each waitFor finishes the task within its own statement.
    auto apply = [&](bool allow) -> QCoro::Task<std::string> {
        try {
            co_await fixture.manager->applySMBWritePolicy(allow);
        } catch (const SMBAccessPolicyError& error) {
            co_return "refused " + std::to_string(error.errorCode());
        }
        co_return "applied";
    };
    {
        // Counts as a running operation until the block ends. The policy change is refused
        // meanwhile with the same code 2 that a creation gets during a policy change, and the same
        // call succeeds once the scope is gone.
        StorageOperationScope running;
        EXPECT_EQ(QCoro::waitFor(apply(true)), "refused 2");
    }
    EXPECT_EQ(QCoro::waitFor(apply(true)), "applied");
    EXPECT_EQ(fixture.manager->defaults().boolValue(UserDefaults::kAllowSMBStorageWrites), true);
    // A flag left set would make later creations in this process fail with code 2.
    EXPECT_FALSE(StorageOperationScope::smbSettingChangeInProgress);
}

}  // namespace
}  // namespace tessarine
