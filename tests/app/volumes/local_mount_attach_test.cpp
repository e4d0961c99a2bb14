/*
 * Tests the two routes that mount an admitted storage, through the file system client and by
 * attaching an image, and the cloud proxy helpers beside them. Each route runs on a fixture whose
 * fake system gives scripted answers, while a manual clock lists the pauses and a log collects the
 * lines. The tests compare the outcome with the number of registrations, mounts, detaches and
 * withdrawals, since a failed route must withdraw what it registered. The last part creates real
 * proxy files in a temporary caches folder and reads them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/local_mount_route_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scoped_environment.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using testing::linesStartingWith;
using testing::logLines;
using testing::mountError;
using testing::routeErrorText;
using testing::RouteFixture;

// The space in the name is carried through mount points, log lines and errors, all of which must
// keep it whole.
const std::string kTeam = "Team Files";

// Builds the request that a route receives directly, without going through admission. The
// identifier comes from the fixture, so the registration and the mounted volume can be compared
// with it.
LocalMountRouteRequest routeRequest(const RouteFixture& fixture, bool readOnly = false) {
    LocalMountRouteRequest request;
    request.url = StorageURL::fileURL(testing::kStoragePath);
    request.containerPath = testing::kStoragePath;
    request.name = kTeam;
    request.identifier = fixture.identifier;
    request.password = "correct horse";
    request.readOnly = readOnly;
    return request;
}

TEST(LocalMountFSClient, RetriesTwoSecondsApartAndClassifiesTheLastFailure) {
    const PlatformError io = PlatformError::posix(EIO);
    const PlatformError denied = PlatformError::posix(EPERM);
    struct Case {
        std::string label;
        // One entry per attempt, in order. The first is a failure in every case, which the log
        // check below relies on when it reads its description.
        std::vector<std::optional<PlatformError>> attempts;  // none: mounted
        std::optional<MountError> error;
        size_t sleeps;
    };
    const std::vector<Case> cases = {
        {"fail, fail, succeed", {io, io, std::nullopt}, std::nullopt, 2},
        {"permission denied three times",
         {denied, denied, denied},
         MountError::mountPermissionDenied(kTeam, denied.description()),
         2},
        {"permission denied, then another error",
         {denied, denied, io},
         MountError::mountFailed(kTeam, io.description()),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RouteFixture fixture;
        // Turns the list into queued answers: an error for a failed attempt, a mount point for an
        // empty entry.
        for (const auto& answer : c.attempts) {
            if (answer) {
                fixture.fake().mountPathResource.pushError(*answer);
            } else {
                // The "./" is there on purpose: the volume and the log must show the tidied path
                // /media/u/Team Files.
                fixture.fake().mountPathResource.pushValue(StorageURL::fileURL("/media/u/./Team Files"));
            }
        }
        auto outcome = fixture.runRoute([&] { return fixture.manager().mountThroughFSClient(routeRequest(fixture)); });
        // Two sleeps of two seconds for three attempts, because the pause lies between attempts
        // and none follows the last.
        EXPECT_EQ(fixture.fake().clock.sleeps(), std::vector<ManualClock::Duration>(c.sleeps, 2s));
        const auto attemptLines = linesStartingWith(fixture.log(), "attempt ");
        // Each attempt logs a start line and each failure one more. Three failures give 3 + 3 = 6
        // lines; two failures and a success give 3 + 2 = 5.
        ASSERT_EQ(attemptLines.size(), c.error ? 6u : 5u);
        EXPECT_EQ(attemptLines[0], "attempt 1/3: mounting Team Files through tessarinefs…");
        EXPECT_EQ(attemptLines[1], "attempt 1/3: tessarinefs mount failed: " + c.attempts[0]->description());
        EXPECT_EQ(attemptLines[2], "attempt 2/3: mounting Team Files through tessarinefs…");
        EXPECT_EQ(attemptLines[4], "attempt 3/3: mounting Team Files through tessarinefs…");
        // The first registration and one before each retry.
        EXPECT_EQ(fixture.fake().count("register"), 3u);
        const std::vector<testing::FakeCall> calls = fixture.fake().calls();
        for (const testing::FakeCall& call : calls) {
            if (call.member == "register") {
                // Every registration, not just the first, must carry the same identifier, name and
                // password, so a retry does not depend on what an earlier one left behind.
                EXPECT_EQ(call.arguments,
                          (std::vector<std::string>{fixture.identifier.text(), kTeam, "correct horse"}));
            }
            if (call.member == "mountPathResource") {
                EXPECT_EQ(call.arguments[0], testing::kStoragePath);
                EXPECT_EQ(call.arguments[1], "true");  // writable
            }
        }
        if (!c.error) {
            ASSERT_TRUE(outcome.volume) << routeErrorText(outcome.error);
            EXPECT_EQ(outcome.volume->mountPoint, "/media/u/Team Files");
            EXPECT_EQ(outcome.volume->id, fixture.identifier);
            EXPECT_EQ(outcome.volume->attachedDisk, std::nullopt);
            EXPECT_EQ(logLines(fixture.log()).back(), "mounted at /media/u/Team Files");
            // The registration stays in place after a successful mount; only the failing cases
            // below expect it to be withdrawn.
            EXPECT_EQ(fixture.fake().count("removeRegistration"), 0u);
            continue;
        }
        // In the mixed case two denials are followed by EIO and the result is a plain mount
        // failure, so the last error decides and not the most frequent one.
        EXPECT_EQ(mountError(outcome.error), c.error);
        // Three registrations under one identifier need only one withdrawal, made when the route
        // gives up.
        EXPECT_EQ(fixture.fake().count("removeRegistration"), 1u);
    }
}

TEST(LocalMountFSClient, GivesUpAtOnceWhenTheExtensionIsDisabledOrNothingCanStart) {
    // The extension answers that it is switched off.
    RouteFixture disabled;
    disabled.fake().mountPathResource.pushError(PlatformError::posix(EIO));
    // Asked for after the failed mount. A definite false ends the route at once, since waiting and
    // retrying cannot help while the extension is off.
    disabled.fake().fileSystemExtensionEnabled.pushValue(std::optional<bool>(false));
    disabled.fake().extensionFailures.setDefaultValue(std::vector<std::string>{"module refused the resource"});
    auto outcome = disabled.runRoute([&] { return disabled.manager().mountThroughFSClient(routeRequest(disabled)); });
    EXPECT_EQ(mountError(outcome.error), MountError::extensionDisabled(kTeam));
    // The manager also remembers the finding as its extension status, beyond the error of this one
    // mount.
    EXPECT_EQ(disabled.manager().extensionStatus(), VolumeManager::ExtensionStatus::disabled());
    EXPECT_TRUE(disabled.fake().clock.sleeps().empty());
    EXPECT_EQ(disabled.fake().count("mountPathResource"), 1u);
    EXPECT_EQ(linesStartingWith(disabled.log(), "FSKit confirmed that Tessarine File System is disabled").size(), 1u);
    EXPECT_EQ(linesStartingWith(disabled.log(), "extension: "),
              std::vector<std::string>{"extension: module refused the resource"});
    // Giving up early still withdraws the registration made before the first attempt.
    EXPECT_EQ(disabled.fake().count("removeRegistration"), 1u);

    // The source cannot be opened: nothing is registered.
    RouteFixture unreadable;
    unreadable.fake().securityScopedAccess.pushError(PlatformError::posix(EACCES));
    outcome = unreadable.runRoute([&] { return unreadable.manager().mountThroughFSClient(routeRequest(unreadable)); });
    EXPECT_EQ(mountError(outcome.error), MountError::unreadable(kTeam, PlatformError::posix(EACCES).description()));
    EXPECT_EQ(unreadable.fake().count("register"), 0u);

    // The first registration fails: the keychain error, nothing to withdraw.
    RouteFixture keychain;
    // The member has a trailing underscore because register is a C++ keyword; the recorded calls
    // are still counted under "register".
    keychain.fake().register_.pushError(PlatformError::posix(EIO));
    outcome = keychain.runRoute([&] { return keychain.manager().mountThroughFSClient(routeRequest(keychain)); });
    EXPECT_EQ(mountError(outcome.error), MountError::keychain(PlatformError::posix(EIO).description()));
    EXPECT_EQ(keychain.fake().count("mountPathResource"), 0u);
    // The registration never succeeded, so there is nothing to withdraw and no mount may be tried.
    EXPECT_EQ(keychain.fake().count("removeRegistration"), 0u);

    // Unlock items the routes do not take: refused before any registration,
    // on both routes.
    for (const bool attach : {false, true}) {
        RouteFixture further;
        LocalMountRouteRequest request = routeRequest(further);
        // One item beyond those the request has fields for is enough to be refused, with ENOTSUP
        // reported as a keychain error.
        request.furtherUnlockItems = 1;
        outcome = further.runRoute([&] {
            return attach ? further.manager().mountByAttaching(request)
                          : further.manager().mountThroughFSClient(request);
        });
        EXPECT_EQ(mountError(outcome.error), MountError::keychain(PlatformError::posix(ENOTSUP).description()));
        // A refusal after registering would leave secrets to clean up, so both routes must check
        // the request first.
        EXPECT_EQ(further.fake().count("register"), 0u);
        EXPECT_EQ(further.fake().count("attachImage"), 0u);
    }
}

// One attach route run over scripted attach answers.
struct AttachRun {
    RouteFixture fixture;
    // Devices in the order in which the route detached them.
    std::vector<std::string> detached;

    // Queues one answer per expected attach. The detach answer keeps a pointer to this object, so
    // an AttachRun must stay where it was made; a copy would go on writing to the first one's
    // list.
    explicit AttachRun(std::vector<DiskImageAttachment> answers) {
        for (DiskImageAttachment& answer : answers) fixture.fake().attachImage.pushValue(std::move(answer));
        fixture.fake().detachImage.setDefault(
            [this](std::string device, bool, std::optional<VolumeManager::System::Duration>) {
                detached.push_back(device);
                // Every detach succeeds, so a device in the list is one the route asked to let go
                // and was told is gone.
                return DiskToolAnswer{0, ""};
            });
    }
    RouteFixture::Outcome run(bool readOnly = false) {
        return fixture.runRoute([&] { return fixture.manager().mountByAttaching(routeRequest(fixture, readOnly)); });
    }
};

TEST(LocalMountAttach, AttachesTheRawImageAndMountsWhatDiskArbitrationFinds) {
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        // The device first in text order, the first mount point among the entities.
        AttachRun run({{0, "", {{"/dev/loop7p1", "/media/u/Team Files"}, {"/dev/loop7", "/media/u/other"}}}});
        auto outcome = run.run(readOnly);
        ASSERT_TRUE(outcome.volume) << routeErrorText(outcome.error);
        // "/dev/loop7" sorts before "/dev/loop7p1", so the whole disk is kept for the later detach
        // although the partition is listed first.
        EXPECT_EQ(outcome.volume->attachedDisk, "/dev/loop7");
        // The mount point goes by the order of the entities instead, so it comes from the
        // partition and not from the disk chosen above.
        EXPECT_EQ(outcome.volume->mountPoint, "/media/u/Team Files");
        EXPECT_EQ(outcome.volume->readOnly, readOnly);
        ASSERT_EQ(run.fixture.fake().count("attachImage"), 1u);
        for (const testing::FakeCall& call : run.fixture.fake().calls()) {
            if (call.member != "attachImage") continue;
            // The recorded call holds the path, the read-only flag if set, the wish to have it
            // mounted and a 25 second limit, so a change in any of these shows here.
            EXPECT_EQ(call.arguments, (std::vector<std::string>{std::string(testing::kStoragePath) +
                                                                (readOnly ? " read-only" : "") + " mounted 25s"}));
        }
        const auto lines = logLines(run.fixture.log());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0],
                  "registered Team Files as " + run.fixture.identifier.text() + "; attaching for DiskArbitration…");
        EXPECT_EQ(lines[1], std::string("mounted by DiskArbitration at /media/u/Team Files (/dev/loop7)") +
                                (readOnly ? " read-only" : ""));
    }
}

TEST(LocalMountAttach, FailedAttemptsAreDetachedClassifiedAndRetriedAtMostThreeTimes) {
    // The tool reports success and a device but no mount point. The last line of its output, "no
    // volume", is what the error and the log use.
    const DiskImageAttachment noMount = {0, "attached\nno volume", {{"/dev/loop7", std::nullopt}}};
    struct Case {
        std::string label;
        std::vector<DiskImageAttachment> answers;
        std::vector<std::string> extensionLines;
        MountError error;
        // Attempts expected before the route gives up: 1 where the failure cannot be helped by
        // trying again, 3 otherwise.
        size_t attempts;
        // The last log line. It can differ from the error: with extension lines present the error
        // quotes those, while this line still quotes the tool.
        std::string givingUp;
        // True only for a time-out that the extension's lines do not explain; a reported invalid
        // password takes precedence over it.
        bool notResponding;
    };
    const std::vector<Case> cases = {
        // Exit 0 without a mount point is a failed attempt; its device goes.
        {"no mount point three times",
         {noMount, noMount, noMount},
         {},
         MountError::mountFailed(kTeam, "no volume"),
         3,
         "giving up: no volume",
         false},
        {"time-out, classified other",
         {{-2, "hdiutil timed out"}},
         {},
         MountError::subsystemUnresponsive(kTeam),
         1,
         "giving up: subsystem unresponsive",
         true},
        {"time-out, invalid password in the extension's lines",
         {{-2, "hdiutil timed out"}},
         {"open failed: invalid password"},
         MountError::invalidPassword(kTeam),
         1,
         "giving up: invalid password",
         false},
        {"no mountable file systems",
         {{1, "hdiutil: attach failed - no mountable file systems"}},
         {},
         MountError::extensionDisabled(kTeam),
         1,
         "giving up: extension appears disabled",
         false},
        {"other failures with extension lines",
         {{1, "hdiutil: attach failed - error 5"},
          {1, "hdiutil: attach failed - error 5"},
          {1, "hdiutil: attach failed - error 5"}},
         {"volume check failed", "sector 9"},
         MountError::mountFailed(kTeam, "volume check failed sector 9"),
         3,
         "giving up: hdiutil: attach failed - error 5",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AttachRun run(c.answers);
        // A standing answer, so each attempt finds the same extension lines again and logs them
        // again.
        run.fixture.fake().extensionFailures.setDefaultValue(c.extensionLines);
        auto outcome = run.run();
        EXPECT_EQ(mountError(outcome.error), c.error);
        const auto attemptLines = linesStartingWith(run.fixture.log(), "attempt ");
        ASSERT_EQ(attemptLines.size(), c.attempts);
        // A device among the entities means that something was attached, even though the attempt
        // failed, and must be detached.
        const bool attached = !c.answers[0].entities.empty();
        EXPECT_EQ(attemptLines[0], "attempt 1/3: attach/mount failed (" + std::to_string(c.answers[0].status) +
                                       "): " + (attached ? "no volume" : c.answers[0].output));
        // Two seconds between attempts, none after the last.
        EXPECT_EQ(run.fixture.fake().clock.sleeps(), std::vector<ManualClock::Duration>(c.attempts - 1, 2s));
        EXPECT_EQ(run.fixture.fake().count("register"), c.attempts);
        // Registered anew for each attempt, but withdrawn once at the end.
        EXPECT_EQ(run.fixture.fake().count("removeRegistration"), 1u);
        // In the last case 3 attempts with 2 lines each give 6 logged lines; a case without
        // extension lines gives 0.
        EXPECT_EQ(linesStartingWith(run.fixture.log(), "extension: ").size(), c.attempts * c.extensionLines.size());
        EXPECT_EQ(logLines(run.fixture.log()).back(), c.givingUp);
        EXPECT_EQ(linesStartingWith(run.fixture.log(), "DiskArbitration is not responding").size(),
                  c.notResponding ? 1u : 0u);
        if (attached) {
            // The device goes after every failed attempt, the last one included; otherwise each
            // retry would leave one more attachment behind.
            EXPECT_EQ(run.detached, std::vector<std::string>(3, "/dev/loop7"));
            EXPECT_EQ(linesStartingWith(run.fixture.log(), "detached /dev/loop7").size(), 3u);
        } else {
            EXPECT_TRUE(run.detached.empty());
        }
    }
}

TEST(LocalMountAttach, LateCloudAttachmentIsTakenOnceMountedOrDetached) {
    const Uuid volumeID = randomUuid();
    testing::VolumeTestFolder folder;
    const std::string image = folder.path() + "/proxy.img";
    { std::ofstream(image) << "x"; }

    // Listed without a mount point first, then with one.
    RouteFixture mounted;
    // The right image is there but not mounted yet, so the first pass must wait instead of
    // detaching it.
    mounted.fake().attachedImages.pushValue(std::vector<AttachedImage>{{image, "/dev/loop3", std::nullopt, true}});
    // The second pass also lists an attachment without an image path, which must be skipped, and
    // spells the wanted path with "/./", so the comparison cannot be one of plain text.
    mounted.fake().attachedImages.pushValue(
        std::vector<AttachedImage>{{std::nullopt, "/dev/loop1", std::nullopt, true},
                                   {folder.path() + "/./proxy.img", "/dev/loop3", "/media/u/cloud", true}});
    auto late = QCoro::waitFor(mounted.manager().detachLateCloudAttachments(image, volumeID));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 0);
    EXPECT_EQ(late->device, "/dev/loop3");
    EXPECT_EQ(late->mountPoint, "/media/u/cloud");
    // One pause between the two passes, and none once the mount point is there.
    EXPECT_EQ(mounted.fake().clock.sleeps(), std::vector<ManualClock::Duration>{2s});

    // A device that never gets a mount point is detached after 15 passes.
    RouteFixture never;
    never.fake().attachedImages.setDefaultValue(std::vector<AttachedImage>{{image, "/dev/loop3", std::nullopt, true}});
    // Detaching fails as well. That is logged with the tool's words and the call still returns
    // without an attachment.
    never.fake().detachImage.setDefaultValue(DiskToolAnswer{1, "busy"});
    EXPECT_FALSE(QCoro::waitFor(never.manager().detachLateCloudAttachments(image, volumeID)));
    EXPECT_EQ(never.fake().count("attachedImages"), 15u);
    // As many pauses as passes: the wait follows the fifteenth look too, before the device is
    // given up.
    EXPECT_EQ(never.fake().clock.sleeps().size(), 15u);
    EXPECT_EQ(linesStartingWith(never.log(), "could not detach late cloud attachment "),
              std::vector<std::string>{"could not detach late cloud attachment /dev/loop3: busy"});
}

}  // namespace
}  // namespace tessarine

namespace tessarine {
namespace {

// Reads at most count bytes from the start of a file. A shorter file gives a shorter string and
// one that cannot be opened an empty string, so a comparison fails instead of matching padding.
std::string fileBytes(const std::string& path, size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), std::streamsize(count));
    // gcount() holds what the read really delivered; without this cut the unread rest would stay
    // as zero bytes and look like file content.
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

TEST(CloudProxyPath, CreatesTheProxyFileOfTheMountOrThrows) {
    struct Case {
        std::string label;
        // What is in the caches folder before the call (the expected proxy path given).
        std::function<void(const std::string& caches, const std::string& proxy)> before;
        // False means that the call must throw and leave no regular file at the expected path.
        bool created;
    };
    const std::vector<Case> cases = {
        {"no caches folder yet", [](const std::string&, const std::string&) {}, true},
        {"an older proxy of the mount is replaced",
         [](const std::string&, const std::string& proxy) {
             std::filesystem::create_directories(std::filesystem::path(proxy).parent_path());
             // 9000 bytes reach past the 8192 compared below, so a header written over the old
             // content without clearing the rest would leave x's in the comparison.
             std::ofstream(proxy) << std::string(9000, 'x');
         },
         true},
        {"a proxy folder of ours open to others is set to 0700",
         [](const std::string&, const std::string& proxy) {
             const std::filesystem::path folder = std::filesystem::path(proxy).parent_path();
             std::filesystem::create_directories(folder);
             // Both levels get their mode set explicitly, since create_directories() applies the
             // umask and might already have made them narrower.
             for (const std::filesystem::path& level : {folder.parent_path(), folder})
                 std::filesystem::permissions(level, std::filesystem::perms(0755));
         },
         true},
        {"a folder in the proxy's place is not removed",
         [](const std::string&, const std::string& proxy) { std::filesystem::create_directories(proxy + "/inside"); },
         false},
        {"the caches folder is a file",
         [](const std::string& caches, const std::string&) { std::ofstream(caches) << "not a folder"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::VolumeTestFolder folder;
        const std::string caches = folder.path() + "/cache";
        // Points the caches folder into the temporary one. Declared after it, so the variable is
        // put back before the folder is removed.
        testing::ScopedEnvironment home("XDG_CACHE_HOME", caches.c_str());
        CloudMountDescriptor descriptor;
        // Given in capitals while the expected file name is in small letters: the name comes from
        // the parsed identifier, not from the text it was given as.
        descriptor.mountID = *Uuid::parse("8D0F5A3C-1B2E-4F60-9A7B-C4D3E2F10A99");
        const std::string expected =
            caches + "/com.ombrix.tessarinemount/CloudDiskProxies/8d0f5a3c-1b2e-4f60-9a7b-c4d3e2f10a99.tvmproxy";
        c.before(caches, expected);

        std::optional<std::string> path;
        std::exception_ptr failure;
        try {
            path = VolumeManager::cloudProxyPath(descriptor);
        } catch (...) {
            // Kept so that an unexpected failure can be printed by the assertion below; in the
            // failing cases its presence is the result itself.
            failure = std::current_exception();
        }
        if (!c.created) {
            EXPECT_TRUE(failure);
            // Also holds when the caches folder is a file: a path leading through a file counts as
            // not found here and does not throw.
            EXPECT_FALSE(std::filesystem::is_regular_file(expected));
            continue;
        }
        ASSERT_TRUE(path) << routeErrorText(failure);
        EXPECT_EQ(*path, expected);
        struct stat status {};
        ASSERT_EQ(::stat(path->c_str(), &status), 0);
        // The size is 8 MiB, or 8388608 bytes, whatever was at the path before.
        EXPECT_EQ(status.st_size, 8 * 1024 * 1024);
        // st_blocks counts units of 512 bytes, so 64 KiB allows 128 of them. A file written out in
        // full would take 16384; the rest has to be a hole.
        EXPECT_LE(uint64_t(status.st_blocks) * 512, 64u * 1024) << "only the first block is written";
        std::string block = "TessarineCloudProxy/1\n8d0f5a3c-1b2e-4f60-9a7b-c4d3e2f10a99\n";
        // The two text lines take 22 + 37 = 59 bytes, and zero bytes fill the block up to 8192.
        block.resize(8192, '\0');
        EXPECT_EQ(fileBytes(*path, 8192), block);
        // The reader must find the same mount ID in the file, so writer and reader have to agree
        // on the header's form.
        EXPECT_EQ(readCloudProxyFileMountID(*path), descriptor.mountID);
    }
}

}  // namespace
}  // namespace tessarine
