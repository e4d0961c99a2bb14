// The identity check of a recorded decrypted image (on real loop devices),
// and the claimant checks before a hand-over is torn down.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/records/claimant_retirement.h"
#include "app/volumes/native/native_image_checks.h"
#include "platform/log/unified_log.h"
#include "platform/random/random_uuid.h"
#include "registry/hand_over_services.h"
#include "registry/sector_probe_claim.h"
#include "registry/sector_probe_registry.h"
#include "tests/app/records/records_test_support.h"
#include "tests/app/volumes/native/fake_native_owner.h"
#include "tests/support/eventually.h"
#include "tests/support/native_disk_fixtures.h"
#include "tests/support/unified_log_capture.h"

namespace tessarine::testing {
namespace {

// Gives 0 for no error and the code for a PlatformError of the POSIX domain. Anything else is -1,
// so an equal number from another domain cannot pass for an errno value.
int posixOutcome(const std::exception_ptr& error) {
    if (!error) return 0;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& platform) {
        return platform.errorDomain() == kPOSIXErrorDomain ? platform.errorCode() : -1;
    } catch (...) {
        return -1;
    }
}

// Runs the work on the calling thread, which lets the tests see what a check does on the main
// thread. Tasks go through outcomeOf and posixOutcome instead.
template <class Work>
int identityOutcome(Work work) {
    try {
        work();
        return 0;
    } catch (...) {
        return posixOutcome(std::current_exception());
    }
}

NativeTVCImage imageOn(const std::string& device, std::optional<uint64_t> entry, std::optional<Uuid> boot) {
    // The tests vary only the device, the registry entry and the boot session; the file URL is the
    // same for each image.
    return NativeTVCImage{device, StorageURL::fileURL("/media/u/Tessarine RAW X/disk.raw"), entry, boot, std::nullopt};
}

TEST(NativeImageIdentity, AnImageRecordedWithoutIdentityPassesWithoutALookup) {
    // On the main thread a lookup would refuse (EDEADLK), and the device does not exist.
    EXPECT_EQ(identityOutcome([] { checkNativeImageIdentity(imageOn("/dev/loop99999999", {}, {})); }), 0);
    // Half an identity is refused as stale whichever half is missing. The answer is ESTALE and not
    // EDEADLK although this is the main thread, so it is given before any lookup.
    EXPECT_EQ(identityOutcome([] { checkNativeImageIdentity(imageOn("/dev/loop1", 7, {})); }), ESTALE);
    EXPECT_EQ(identityOutcome([] { checkNativeImageIdentity(imageOn("/dev/loop1", {}, randomUuid())); }), ESTALE);
    // The lookup refuses the main thread; off it, a device that is gone is ENOENT.
    EXPECT_EQ(identityOutcome([] { checkNativeImageIdentity(imageOn("/dev/loop99999999", 7, randomUuid())); }),
              EDEADLK);
    // The same image through the task gets past the thread check, and the lookup itself then fails
    // because the device does not exist.
    EXPECT_EQ(posixOutcome(outcomeOf(verifyNativeImageIdentity(imageOn("/dev/loop99999999", 7, randomUuid())))),
              ENOENT);
}

TEST(NativeImageIdentity, ADeviceReusedOrAnotherBootIsStale) {
    if (const std::string reason = loopDeviceSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    recordstest::RecordsScratch folder;
    // Two images of 1 MiB each (1 << 20 bytes) with different content, used in turn on one loop
    // device.
    const std::string first = folder.write("first.img", std::vector<uint8_t>(1 << 20, 1));
    const std::string second = folder.write("second.img", std::vector<uint8_t>(1 << 20, 2));
    ScratchLoop loop(first);
    if (loop.device().empty()) GTEST_SKIP() << "no free loop device";

    // Read while the first image is attached. The recorded image below keeps these values through
    // the reattachment.
    const auto identity = offMainThread([&] { return SectorProbeBlockIdentity::forDevice(loop.name()); });
    const NativeTVCImage image = imageOn(loop.device(), identity.registryEntryID, identity.bootSessionUUID);
    EXPECT_EQ(posixOutcome(outcomeOf(verifyNativeImageIdentity(image))), 0);
    // The registry entry still matches, so the other boot session alone makes the image stale.
    EXPECT_EQ(posixOutcome(
                  outcomeOf(verifyNativeImageIdentity(imageOn(loop.device(), identity.registryEntryID, randomUuid())))),
              ESTALE);

    // The second file now sits behind the same device name, and only the recorded identity can
    // tell the two attachments apart. If another process took the name in between, there is
    // nothing to compare and the test is skipped.
    if (!loop.reattach(second)) GTEST_SKIP() << "the name was taken by another attachment meanwhile";
    EXPECT_EQ(posixOutcome(outcomeOf(verifyNativeImageIdentity(image))), ESTALE);
    ASSERT_TRUE(loop.detach());
    // A node without a disk: the lookup's own refusal.
    EXPECT_NE(posixOutcome(outcomeOf(verifyNativeImageIdentity(image))), 0);
}

TEST(NativeImageFileSystem, TheReadersFixTheirDevice) {
    DiskFacts description;
    description.identifier = "loop4p1";
    description.node = "/dev/loop4p1";
    description.fileSystemType = "ext4";
    description.mountPoint = "/media/u/In";
    description.volumeUUID = "0C2E-11AA";
    // Each reader is bound to one device when it is made, by its path here and by its bare name in
    // the next line. Both must accept the same description.
    const auto forDevice = nativeDeviceFileSystem("/dev/loop4p1");
    const auto forName = nativeBSDNameFileSystem("loop4p1");
    std::optional<TVCNativeDiskInventory::FileSystem> byDevice, byName;
    // The result goes into an optional outside the lambda because identityOutcome returns only the
    // error code.
    const int deviceOutcome = identityOutcome([&] { byDevice = forDevice(description); });
    const int nameOutcome = identityOutcome([&] { byName = forName(description); });
    EXPECT_EQ(deviceOutcome, 0);
    EXPECT_EQ(nameOutcome, 0);
    // The fields are the file system type, the volume UUID and the mount point.
    const TVCNativeDiskInventory::FileSystem expected{"ext4", "0C2E-11AA", "/media/u/In"};
    EXPECT_EQ(byDevice, expected);
    EXPECT_EQ(byName, expected);
    // Another device's reader refuses the same description.
    EXPECT_NE(identityOutcome([&] { nativeDeviceFileSystem("/dev/loop5")(description); }), 0);
}

// The keychain store refuses the main thread: the fixture is built, used
// and dropped off it.
class ClaimantCheck : public ::testing::Test {
protected:
    void SetUp() override {
        offMainThread([&] {
            store = std::make_unique<recordstest::ScopedRecordsStore>(recordstest::StoreKind::handOver);
            container = std::make_unique<recordstest::SampleContainer>();
        });
    }
    void TearDown() override {
        // Both objects are released here because the fixture's own destructor runs on the main
        // thread, where the store refuses to work.
        offMainThread([&] {
            store.reset();
            container.reset();
        });
    }
    // Files the same encoded registration twice, as an intent under the request ID and as a
    // registration under its source key. No credential is stored with them.
    SectorProbeRegistration placeWithoutCredential() {
        return offMainThread([&] {
            auto registration = container->registration(3);
            const std::string request = registration.requestID.text();
            store->items().add(handover::kIntentService, request, recordstest::bytesOf(registration.encode()));
            store->items().add(handover::kRegistrationService, registration.sourceKey(),
                               recordstest::bytesOf(registration.encode()));
            return registration;
        });
    }
    // True while any file-system extension process of this user runs. Such processes may belong to
    // other tests, so the result decides on skipping and is not itself checked.
    static bool otherExtensionsRun() {
        return !offMainThread([] { return fileSystemExtensionProcesses(uint32_t(::getuid())); }).empty();
    }

    std::unique_ptr<recordstest::ScopedRecordsStore> store;
    std::unique_ptr<recordstest::SampleContainer> container;
};

TEST_F(ClaimantCheck, ALiveExtensionProcessKeepsTheHandOverOpen) {
    const auto registration = placeWithoutCredential();
    // Stays alive to the end of the test, so each check below sees a running extension.
    ExtensionNamedProcess extension;
    UnifiedLogCapture log;
    EXPECT_FALSE(offMainThread([&] { return noClaimingWorkerSurvives(registration); }));
    EXPECT_FALSE(offMainThread([&] { return retireExitedClaimantHook(registration); }));
    // A refusal must change nothing: the hand-over stays open and, as the next check shows, no
    // line is logged.
    EXPECT_FALSE(offMainThread([&] { return SectorProbeRegistry::isClosed(registration); }));
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(ClaimantCheck, WithNoExtensionProcessTheHandOverClosesWithOneLine) {
    const auto registration = placeWithoutCredential();
    if (otherExtensionsRun()) GTEST_SKIP() << "another test runs a file-system extension process of this user";
    UnifiedLogCapture log;
    // Other tests start and end extension processes of this user at any
    // time; a refusal while one lives is asked again, and logs nothing.
    const bool retired =
        eventually([&] { return offMainThread([&] { return retireExitedClaimantHook(registration); }); },
                   std::chrono::seconds(30));
    // Skips only when a process is still there to explain the refusal. Without one, the failed
    // retirement is reported by the check that follows.
    if (!retired && otherExtensionsRun()) GTEST_SKIP() << "other tests kept file-system extension processes running";
    EXPECT_TRUE(retired);
    EXPECT_TRUE(offMainThread([&] { return SectorProbeRegistry::isClosed(registration); }));
    const std::string upper = registration.requestID.text();
    // The log line is compared letter by letter, so the request ID must be in upper case already.
    EXPECT_TRUE(std::none_of(upper.begin(), upper.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    // Comparing the whole list also shows that refused attempts before the successful one logged
    // nothing.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"sector retirement request=" + upper +
                                       ": no claiming FSKit worker survives; filesystem health after an unclean "
                                       "exit is not certified"});
    // Closed already: true again without asking for processes or logging.
    ExtensionNamedProcess extension;
    // An extension process runs again, which would refuse an open hand-over. The answer is still
    // true, so the closed state is looked at first.
    EXPECT_TRUE(offMainThread([&] { return retireExitedClaimantHook(registration); }));
    EXPECT_EQ(log.messages().size(), 1u);
}

TEST_F(ClaimantCheck, TheChecksRefuseTheMainThread) {
    const auto registration = placeWithoutCredential();
    // Called directly, without offMainThread; the fixture's own steps change threads by
    // themselves.
    EXPECT_EQ(identityOutcome([&] { retireExitedClaimantHook(registration); }), EDEADLK);
}

}  // namespace
}  // namespace tessarine::testing
