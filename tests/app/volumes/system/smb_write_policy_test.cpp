/*
 * Checks the rules for writing to storages on SMB shares at three points: requireWritable() for
 * one path, the look at writable mounts before the setting is turned off, and the exclusion
 * between a setting change and a running storage operation. File system types and mount tables are
 * scripted, so no share is needed. The flag and the count in StorageOperationScope are static and
 * outlive a test's manager, so the tests check that both are given back.
 */
#include "app/volumes/smb_write_policy.h"

#include <sys/statfs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <coroutine>
#include <fstream>

#include "app/runtime/error_texts.h"
#include "app/volumes/system/system_adapters.h"
#include "tests/app/volumes/local_mount_test_support.h"
#include "tests/support/held_call.h"
#include "tests/support/scoped_file_system_type_name.h"

namespace tessarine {
namespace {

using testing::errorLabel;
using testing::FakeManager;

std::string policyLabel(SMBAccessPolicyError::Kind kind) { return errorLabel(SMBAccessPolicyError(kind)); }

// A defaults provider that counts how often the setting's store is asked for.
struct CountingDefaults {
    std::string file;
    // The counter is shared, so copies of the provider add to the same number and the test can
    // read it here.
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    DefaultsProvider provider() const {
        // The captures are copies, so the provider may outlive this struct. Each call makes a new
        // UserDefaults from the file, which lets the test change the setting through another
        // instance in between.
        return [file = file, asked = asked] {
            asked->fetch_add(1);
            return UserDefaults(file);
        };
    }
};

// Turns the outcome into text, so that permission, a policy refusal and a file system error can be
// compared in the same way.
std::string requireWritableOutcome(const std::string& path, const DefaultsProvider& defaults) {
    try {
        requireWritable(path, defaults);
        return "writable";
    } catch (const std::exception& error) {
        return errorLabel(error);
    }
}

// A file system type name that the test pins, counting the questions.
ScopedFileSystemTypeName::Source typeNamed(std::string name, std::shared_ptr<std::atomic<int>> asked) {
    // The return value is an error number and 0 means success; the EHOSTDOWN case further down
    // uses the other branch. The descriptor is ignored, so the pinned name holds for any file.
    return [name = std::move(name), asked = std::move(asked)](int, std::string& answer) {
        asked->fetch_add(1);
        answer = name;
        return 0;
    };
}

TEST(SMBWritePolicy, RequireWritableAsksTheSettingOnlyForSMBShares) {
    testing::VolumeTestFolder folder;
    const std::string file = folder.path() + "/s.tvc";
    std::ofstream(file) << "x";
    CountingDefaults defaults{folder.path() + "/defaults.json"};

    // A local file: writable, the setting never read.
    EXPECT_EQ(requireWritableOutcome(file, defaults.provider()), "writable");
    EXPECT_EQ(defaults.asked->load(), 0);
    // A missing file: the file system's error.
    EXPECT_EQ(requireWritableOutcome(folder.path() + "/none.tvc", defaults.provider()), testing::posixLabel(ENOENT));

    auto typeAsked = std::make_shared<std::atomic<int>>(0);
    {
        ScopedFileSystemTypeName smb(typeNamed("smbfs", typeAsked));
        EXPECT_EQ(requireWritableOutcome(file, defaults.provider()),
                  policyLabel(SMBAccessPolicyError::Kind::writesDisabled));
        UserDefaults(defaults.file).set(UserDefaults::kAllowSMBStorageWrites, true);
        EXPECT_EQ(requireWritableOutcome(file, defaults.provider()), "writable");
        // The text "yes" is no boolean, so it counts as off although a value is stored.
        UserDefaults(defaults.file).set(UserDefaults::kAllowSMBStorageWrites, "yes");
        EXPECT_EQ(requireWritableOutcome(file, defaults.provider()),
                  policyLabel(SMBAccessPolicyError::Kind::writesDisabled));
    }
    // Three calls were made under the pinned name, with the setting absent, true and "yes", and
    // each asked once for the type and once for the setting. The local calls before them added to
    // neither count.
    EXPECT_EQ(typeAsked->load(), 3);
    EXPECT_EQ(defaults.asked->load(), 3);
    {
        // The type name is compared exactly.
        ScopedFileSystemTypeName other(typeNamed("SMBFS", typeAsked));
        // Removing the setting first matters: with true still stored, the file would be writable
        // even if "SMBFS" were taken for a share.
        UserDefaults(defaults.file).remove(UserDefaults::kAllowSMBStorageWrites);
        EXPECT_EQ(requireWritableOutcome(file, defaults.provider()), "writable");
    }
    {
        // A type that can't be found out is passed on as an error and not taken for a local file.
        // The setting is not asked either, so its count stays at 3.
        ScopedFileSystemTypeName failing([](int, std::string&) { return EHOSTDOWN; });
        EXPECT_EQ(requireWritableOutcome(file, defaults.provider()), testing::posixLabel(EHOSTDOWN));
    }
    EXPECT_EQ(defaults.asked->load(), 3);
    EXPECT_EQ(userFacingErrorText(SMBAccessPolicyError(SMBAccessPolicyError::Kind::writesDisabled)),
              "Writing to SMB storages is disabled. Enable Allow writing to SMB storages in Settings after reviewing "
              "the overwrite warning.");
}

// The manager's scan over a mount table the test writes: module mounts of
// files under "/smb/" lie on a share, "/gone/" cannot be examined.
struct ScriptedMounts {
    std::vector<MountAccess> mounts;
    std::vector<AttachedImage> images;

    // The scripts read the members at the time of the call, so a test can change the table between
    // two calls. They hold a pointer to this struct, which must stay in place as long as the
    // fixture may call them.
    void bind(FakeManager& fixture) {
        fixture.fake.attachedImages.setDefault([this] { return images; });
        fixture.fake.scanModuleMounts.setDefault([this](std::vector<AttachedImage> attached) {
            const StatfsOperation statfs = [](const char* path, struct statfs* out) {
                const std::string text = path;
                if (text.starts_with("/gone/")) return ENOENT;
                out->f_type = text.starts_with("/smb/") ? 0xFE534D42 : 0xEF53;
                return 0;
            };
            return hasWritableSMBModuleMount(mounts, attached, statfs);
        });
    }
};

QCoro::Task<std::string> applyPolicy(VolumeManager& manager, bool allowed) {
    try {
        co_await manager.applySMBWritePolicy(allowed);
        co_return "applied";
    } catch (...) {
        co_return errorLabel(std::current_exception());
    }
}

TEST(SMBWritePolicy, TurningWritesOffChecksTheWritableMountsFirst) {
    AttachedImage image, localImage;
    image.path = "/smb/through-image.tvc";
    image.mountPoint = "/m/i";
    localImage.path = "/local/through-image.tvc";
    localImage.mountPoint = "/m/j";
    struct Row {
        const char* what;
        std::vector<MountAccess> mounts;
        std::vector<AttachedImage> images;
        std::string expected;
    };
    const std::string eject = policyLabel(SMBAccessPolicyError::Kind::ejectWritableStorages);
    // A device is traced to its file through the image with the same mount point: /dev/loop3 at
    // /m/i leads to /smb/through-image.tvc and is refused, while /dev/loop4 at /m/j leads to a
    // local file and is allowed. A writable source that leads to no file is refused as well, since
    // it might lie on a share.
    const std::vector<Row> rows = {
        {"nothing mounted", {}, {}, "applied"},
        {"a writable storage from a share", {{"/smb/a.tvc", "/m/a", false}}, {}, eject},
        {"a writable storage as a file URL", {{"file:///smb/a%20b.tvc", "/m/a", false}}, {}, eject},
        {"read-only storages only", {{"/smb/a.tvc", "/m/a", true}, {"/smb/b.tvc", "/m/b", true}}, {}, "applied"},
        {"writable local storages", {{"/local/a.tvc", "/m/a", false}}, {}, "applied"},
        {"a device without its image", {{"/dev/loop3", "/m/d", false}}, {}, eject},
        {"a device with its image", {{"/dev/loop3", "/m/i", false}}, {image}, eject},
        {"a device with a local image", {{"/dev/loop4", "/m/j", false}}, {image, localImage}, "applied"},
        {"a source that is no file", {{"tessarine", "/m/x", false}}, {}, eject},
        {"a storage file that is gone", {{"/gone/a.tvc", "/m/g", false}}, {}, testing::posixLabel(ENOENT)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeManager fixture;
        ScriptedMounts table{row.mounts, row.images};
        table.bind(fixture);
        UserDefaults defaults = fixture.manager->defaults();
        defaults.set(UserDefaults::kAllowSMBStorageWrites, true);

        EXPECT_EQ(QCoro::waitFor(applyPolicy(*fixture.manager, false)), row.expected);
        // The setting starts as true, so it must still be true after a refusal or an error and
        // false once the change was applied.
        EXPECT_EQ(defaults.boolValue(UserDefaults::kAllowSMBStorageWrites), row.expected != "applied");
        EXPECT_FALSE(StorageOperationScope::smbSettingChangeInProgress);
        // The images are fetched first because the scan takes them as its argument. The list is
        // compared whole, so any further call to the system, such as an unmount, would fail here.
        EXPECT_EQ(fixture.fake.memberNames(), (std::vector<std::string>{"attachedImages", "scanModuleMounts"}));
        EXPECT_EQ(fixture.fake.count("unmountAndEject"), 0u);
    }

    // Turning writes on never looks at the mounts; off twice looks twice.
    FakeManager fixture;
    // This table would refuse turning writes off, so the success of turning them on shows that it
    // was not consulted.
    ScriptedMounts table{{{"/smb/a.tvc", "/m/a", false}}, {}};
    table.bind(fixture);
    EXPECT_EQ(QCoro::waitFor(applyPolicy(*fixture.manager, true)), "applied");
    EXPECT_EQ(fixture.fake.count("scanModuleMounts"), 0u);
    table.mounts.clear();
    EXPECT_EQ(QCoro::waitFor(applyPolicy(*fixture.manager, false)), "applied");
    EXPECT_EQ(QCoro::waitFor(applyPolicy(*fixture.manager, false)), "applied");
    EXPECT_EQ(fixture.fake.count("scanModuleMounts"), 2u);
    EXPECT_EQ(fixture.manager->defaults().boolValue(UserDefaults::kAllowSMBStorageWrites), false);

    // A scan that cannot read the table: its error, nothing written.
    fixture.fake.scanModuleMounts.pushError(PlatformError::posix(EIO));
    EXPECT_EQ(QCoro::waitFor(applyPolicy(*fixture.manager, false)), testing::posixLabel(EIO));
    // The flag has to come down after a failed scan too, or later mounts and setting changes would
    // be refused as busy.
    EXPECT_FALSE(StorageOperationScope::smbSettingChangeInProgress);
}

// Gives a mount what it needs to get as far as its probe, which is where the tests below hold it
// or let it fail.
void healthyLocalStorage(testing::FakeSystem& fake) {
    fake.sourceAccess.setDefault(testing::fakeSource);
    fake.probe.setDefaultValue(StorageSession::ProbeResult{0});
    fake.isSMBSource.setDefaultValue(false);
    fake.allowSMBWrites.setDefaultValue(false);
}

// A setting change and a storage operation never run together, whichever
// starts first, and the count is given back on every exit.
TEST(SMBWritePolicy, SettingChangesAndStorageOperationsExcludeEachOther) {
    const std::string busy = policyLabel(SMBAccessPolicyError::Kind::operationInProgress);
    FakeManager fixture;
    healthyLocalStorage(fixture.fake);
    ScriptedMounts table;
    table.bind(fixture);

    // The default's write is held: mounts and creations are refused meanwhile.
    testing::HeldCall write;
    const std::string file = fixture.manager->defaults().path();
    // The provider waits in enter() until release() is called, which stretches the moment in which
    // the change is under way but not yet written. It refers to `write`, so the change has to
    // finish before that goes out of scope.
    DefaultsProvider held = [&write, file] {
        write.enter();
        return UserDefaults(file);
    };
    // The lambda is a temporary and captures nothing: manager and provider are parameters, which
    // live in the coroutine frame. Captures would be gone once this statement ends, while the
    // coroutine is still suspended.
    QCoro::Task<std::string> change = [](VolumeManager& manager,
                                         DefaultsProvider provider) -> QCoro::Task<std::string> {
        try {
            co_await setSMBWritesAllowed(true, std::move(provider), manager);
            co_return "applied";
        } catch (...) {
            co_return errorLabel(std::current_exception());
        }
    }(*fixture.manager, held);
    // A QCoro task starts running when it is created, so pumping events is enough to reach the
    // held write before the task is awaited.
    ASSERT_TRUE(testing::pumpUntil([&] { return write.entered() == 1; }));
    EXPECT_TRUE(StorageOperationScope::smbSettingChangeInProgress);
    EXPECT_EQ(QCoro::waitFor(testing::attemptLocalMount(*fixture.manager, testing::localMountRequest("/s/x.tvc"))),
              busy);
    EXPECT_EQ(QCoro::waitFor(applyPolicy(*fixture.manager, false)), busy);
    // The refused mount must not leave a count behind, since that would block later setting
    // changes.
    EXPECT_EQ(StorageOperationScope::activeStorageOperations, 0);
    write.release();
    EXPECT_EQ(QCoro::waitFor(std::move(change)), "applied");
    EXPECT_FALSE(StorageOperationScope::smbSettingChangeInProgress);
    EXPECT_EQ(fixture.manager->defaults().boolValue(UserDefaults::kAllowSMBStorageWrites), true);

    // A mount is running (held in its probe): the setting cannot change,
    // and the mount's count goes back when it ends, however it ends.
    enum class End { failure, cancellation };
    for (End end : {End::failure, End::cancellation}) {
        testing::HeldCall probe;
        std::stop_source stop;
        fixture.fake.probe.push([&probe, end](std::string) -> StorageSession::ProbeResult {
            probe.enter();
            if (end == End::failure) throw PlatformError::posix(EIO);
            return StorageSession::ProbeResult{0};
        });
        // The script waits for a release() that this thread gives further down, so it must not run
        // on this thread, which has to go on pumping events.
        fixture.fake.probe.blocking = true;
        LocalMountRequest request = testing::localMountRequest("/s/x.tvc");
        request.stop = stop.get_token();
        QCoro::Task<std::string> mount = testing::attemptLocalMount(*fixture.manager, request);
        ASSERT_TRUE(testing::pumpUntil([&] { return probe.entered() == 1; }));
        EXPECT_EQ(StorageOperationScope::activeStorageOperations, 1);
        EXPECT_EQ(QCoro::waitFor(applyPolicy(*fixture.manager, false)), busy);
        // The refused change must not leave its flag up, or the next round's mount would be
        // refused.
        EXPECT_FALSE(StorageOperationScope::smbSettingChangeInProgress);
        // The stop is requested while the probe is held. The probe then returns success, and the
        // mount still ends as "cancelled", so the request is looked at after the probe.
        if (end == End::cancellation) stop.request_stop();
        probe.release();
        EXPECT_EQ(QCoro::waitFor(std::move(mount)),
                  end == End::failure ? errorLabel(MountError::unreadable("x", PlatformError::posix(EIO).description()))
                                      : "cancelled");
        EXPECT_EQ(StorageOperationScope::activeStorageOperations, 0);
        fixture.fake.probe.blocking = false;
    }
    // The changes refused as busy ended before they looked at the mounts. The last one finds no
    // operation running and is applied.
    EXPECT_EQ(fixture.fake.count("scanModuleMounts"), 0u);
    EXPECT_EQ(QCoro::waitFor(applyPolicy(*fixture.manager, false)), "applied");
}

// A mount whose task is dropped while it waits runs on, detached, and gives
// its count back when it ends.
TEST(SMBWritePolicy, ADroppedMountGivesItsCountBackWhenItEnds) {
    FakeManager fixture;
    healthyLocalStorage(fixture.fake);
    std::coroutine_handle<> probing;
    // Suspends the probe without a thread or a timer: await_ready() is false, so the coroutine
    // stops and its handle goes to the test's variable. Nothing but the test's own resume()
    // continues it.
    struct Park {
        std::coroutine_handle<>& parked;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { parked = waiter; }
        void await_resume() const noexcept {}
    };
    // The fake's storage file, with a probe that parks and then fails.
    class ParkedProbe final : public testing::FakeStorageFilePort::Port {
    public:
        ParkedProbe(testing::FakeStorageFilePort& scripts, std::coroutine_handle<>& parked)
            : Port(scripts), parked_(parked) {}
        Task<StorageSession::ProbeResult> probe(std::string) override {
            co_await Park{parked_};
            throw PlatformError::posix(EIO);
        }

    private:
        std::coroutine_handle<>& parked_;
    };
    // The hook is set before rebuild(), so that the new manager gets the parked probe in place of
    // the usual storage file.
    fixture.ports = [&fixture, &probing](VolumeManager::System& system) {
        system.storageFile = std::make_shared<ParkedProbe>(fixture.fake, probing);
    };
    fixture.rebuild();
    {
        // The inner scope destroys the task object while its coroutine is parked in the probe,
        // which is the drop this test is about.
        QCoro::Task<std::string> mount =
            testing::attemptLocalMount(*fixture.manager, testing::localMountRequest("/s/x.tvc"));
        ASSERT_TRUE(testing::pumpUntil([&] { return bool(probing); }));
        EXPECT_EQ(StorageOperationScope::activeStorageOperations, 1);
    }
    EXPECT_EQ(StorageOperationScope::activeStorageOperations, 1);
    // The count was still 1 after the drop, so the mount was neither ended nor cancelled by it.
    // Resuming makes the probe throw EIO, and the pumping that follows gives the mount time to
    // unwind.
    probing.resume();
    EXPECT_TRUE(testing::pumpUntil([] { return StorageOperationScope::activeStorageOperations == 0; }));
    // The manager's own list of running mounts has to empty as well, not just the static count.
    EXPECT_TRUE(testing::pumpUntil([&] { return fixture.manager->mounting().empty(); }));
}

}  // namespace
}  // namespace tessarine
