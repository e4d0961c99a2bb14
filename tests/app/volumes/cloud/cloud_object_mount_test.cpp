/*
 * Runs cloud mounts through a VolumeManager over scripted attach answers and checks the resulting
 * error text, log, records, proxy files and pauses. Together the tests follow a mount through its
 * course: refusal before anything is written, the writing of descriptor, token and proxy file, up
 * to three attaches, then success or the removal of what was written. The table-driven tests build
 * a new CloudMountRig for each case, so stores and counters start empty. Answers and hooks must be
 * set on the rig before the mount starts, because they are used up while it runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/defaults/user_defaults.h"
#include "tests/app/volumes/cloud/cloud_mount_rig.h"
#include "tests/support/manual_clock.h"

namespace tessarine {
namespace {

using namespace std::chrono_literals;
using testing::CloudAttachAnswer;
using testing::cloudAttached;
using testing::CloudMountRig;

// The name shown for the locator's "Team,Vault=2024.tvc": the extension is dropped, and the comma
// and the equals sign each become a space.
const std::string kVaultName = "Team Vault 2024";
// The reservation key is built from provider, account ID "dbid:team" and file ID "id:vault-1".
// Display name and revision are not part of it, so a renamed object still collides with itself.
const std::string kVaultKey = "cloud:dropbox:dbid:team:id:vault-1";
const std::string kVaultMountPoint = "/media/u/Team Vault 2024";
// Log searches start from this exact line; the "1/3" in it ties the tests to a limit of three
// attempts.
const std::string kFirstAttachLine = "attempt 1/3: attaching Dropbox object Team Vault 2024 for Disk Arbitration…";

// The description and the recovery suggestion a person reads.
std::string cloudMountErrorText(const std::exception_ptr& error) {
    // Rethrowing is the way to get at the typed error inside an exception_ptr; the handlers below
    // then choose the text by type.
    try {
        std::rethrow_exception(error);
    } catch (const MountError& caught) {
        // A missing suggestion becomes "-", so an expected text ending in "| -" also asserts that
        // no recovery advice is given.
        return caught.description() + " | " + caught.recoverySuggestion().value_or("-");
    } catch (...) {
        // An error of another type still yields a text, so a test fails on a readable comparison
        // instead of an escaping exception.
        return testing::errorLabel(error);
    }
}

// The pause between attempts and the pause between grace rounds are both 2 seconds, so one helper
// serves both. Three attempts give two pauses; a grace period that runs out gives fifteen, 30
// seconds in all.
std::vector<ManualClock::Duration> cloudRetrySleeps(size_t count) {
    return std::vector<ManualClock::Duration>(count, 2s);
}

// Each case scripts the attach answers and the extension's lines, mounts once, and checks whether
// the failure ends the mount at once or is tried again up to the third attempt. Whichever way it
// ends, descriptor, token, failure record, proxy file and reservations must be gone.
TEST(CloudObjectMount, GivesUpAsTheFailureTellsAndLeavesNothingBehind) {
    // Tells nothing about the cause: alone it leads to another attempt, so in the one-attempt
    // cases that use it the record or the extension line must be what stops the mount.
    const std::string busy = "hdiutil: attach failed - resource busy";
    const std::vector<std::string> noLines;
    struct Case {
        std::string label;
        // Used up one per attach. If the manager attached more often than scripted, the rig would
        // answer with status 1 and no output, and the attempt count would show it.
        std::vector<CloudAttachAnswer> answers;
        // Returned by each query for extension failures, and the manager queries once per attempt
        // and once more when it stops. Two lines over three attempts are therefore logged (3 + 1)
        // * 2 = 8 times.
        std::vector<std::string> extensionLines;
        std::string error;
        // 1 where the cause is known and another try is pointless, 3 where all attempts were used
        // up.
        size_t attempts;
        std::vector<std::string> firstAttemptLines;  // after the attach line, in order
    };
    // The table also fixes which source wins. A failure record decides over the extension's lines,
    // as the provider case shows with "activation disabled". Without a record, a telling extension
    // line or the last non-blank line of the tool's output decides, which is why some outputs
    // carry a leading line and trailing newlines. After three failures that tell nothing, the
    // extension's lines make up the message, or else the last attempt's output line.
    const std::vector<Case> cases = {
        {"an invalid-password record after the first attempt",
         {{1, busy, CloudMountFailureCode::invalidPassword, "wrong password"}},
         noLines,
         "The password for “Team Vault 2024” is incorrect. | -",
         1,
         {"attempt 1/3: cloud attach/mount failed (1): " + busy, "cloud failure [invalidPassword]: wrong password"}},
        {"an extension line that tells of an invalid password in capitals",
         {{1, busy}},
         {"mount: INVALID PASSWORD for the cloud volume"},
         "The password for “Team Vault 2024” is incorrect. | -",
         1,
         {"attempt 1/3: cloud attach/mount failed (1): " + busy,
          "extension: mount: INVALID PASSWORD for the cloud volume"}},
        {"a last line of no mountable file systems",
         {{1, "probing the proxy\nhdiutil: attach failed - no mountable file systems\n\n"}},
         noLines,
         "“Team Vault 2024” could not be mounted because the Tessarine File System extension is switched off. | "
         "Make sure that “Tessarine File System” (tessarinefs) is installed and that FUSE is available (/dev/fuse "
         "exists and you may open it), then try again.",
         1,
         {"attempt 1/3: cloud attach/mount failed (1): hdiutil: attach failed - no mountable file systems"}},
        {"a record of a cloud read that timed out",
         {{1, busy, CloudMountFailureCode::cloudReadTimedOut, "no answer"}},
         noLines,
         "“Team Vault 2024” could not be mounted because cloud reading did not finish within 120 seconds. | Check "
         "the cloud connection and try again. No complete local copy of the storage was created.",
         1,
         {"attempt 1/3: cloud attach/mount failed (1): " + busy, "cloud failure [cloudReadTimedOut]: no answer"}},
        {"a record of a lost sign-in",
         {{1, busy, CloudMountFailureCode::notAuthenticated, "401"}},
         noLines,
         "“Team Vault 2024” could not be mounted. The cloud account is no longer authenticated. Sign in again. | "
         "Check the cloud connection and account authorization, then try again.",
         1,
         {"attempt 1/3: cloud attach/mount failed (1): " + busy, "cloud failure [notAuthenticated]: 401"}},
        {"a record of a changed object",
         {{1, busy, CloudMountFailureCode::remoteObjectChanged, "rev-8"}},
         noLines,
         "“Team Vault 2024” could not be mounted. The cloud object changed after it was selected. Open it again "
         "from the file manager. | Check the cloud connection and account authorization, then try again.",
         1,
         {"attempt 1/3: cloud attach/mount failed (1): " + busy, "cloud failure [remoteObjectChanged]: rev-8"}},
        {"a record of an invalid range",
         {{1, busy, CloudMountFailureCode::invalidRange, "bytes 0-4095 of 12"}},
         noLines,
         "“Team Vault 2024” could not be mounted. The provider returned an invalid byte range: bytes 0-4095 of 12 | "
         "Check the cloud connection and account authorization, then try again.",
         1,
         {"attempt 1/3: cloud attach/mount failed (1): " + busy, "cloud failure [invalidRange]: bytes 0-4095 of 12"}},
        {"a record of the provider, over a disabled-looking line",
         {{1, busy, CloudMountFailureCode::provider, "Dropbox answered 503"}},
         {"activation disabled"},
         "“Team Vault 2024” could not be mounted. Dropbox answered 503 | Check the cloud connection and account "
         "authorization, then try again.",
         1,
         {"attempt 1/3: cloud attach/mount failed (1): " + busy, "extension: activation disabled",
          "cloud failure [provider]: Dropbox answered 503"}},
        {"an attach stopped at its time-out that never completes",
         {{-2, "the tool did not finish within 120 seconds"}},
         noLines,
         "“Team Vault 2024” could not be mounted because cloud reading did not finish within 120 seconds. | Check "
         "the cloud connection and try again. No complete local copy of the storage was created.",
         1,
         {"attempt 1/3: cloud attach/mount failed (-2): the tool did not finish within 120 seconds"}},
        {"three failures that tell nothing, with extension lines",
         {{1, busy}, {1, busy}, {1, busy}},
         {"mount: failed to read the header", "tessarinefs: I/O error"},
         "“Team Vault 2024” could not be mounted. mount: failed to read the header tessarinefs: I/O error | -",
         3,
         {"attempt 1/3: cloud attach/mount failed (1): " + busy, "extension: mount: failed to read the header",
          "extension: tessarinefs: I/O error"}},
        {"three failures that tell nothing, without extension lines: the last one's line",
         {{1, busy}, {-1, "could not start"}, {1, "probing\nhdiutil: attach failed - no such device\n"}},
         noLines,
         "“Team Vault 2024” could not be mounted. hdiutil: attach failed - no such device | -",
         3,
         {"attempt 1/3: cloud attach/mount failed (1): " + busy}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CloudMountRig rig;
        // Copied, since the cases are const and the rig takes answers off the front of its own
        // queue.
        rig.attaches.assign(c.answers.begin(), c.answers.end());
        // A default rather than a single queued answer, because the lines are asked for more than
        // once in a mount.
        rig.fake().extensionFailures.setDefaultValue(c.extensionLines);

        const testing::CloudMountOutcome outcome = rig.mount();

        EXPECT_EQ(cloudMountErrorText(outcome.error), c.error);
        EXPECT_EQ(rig.attachedProxies.size(), c.attempts);
        // An attempt logs two lines with this prefix, one when it starts to attach and one when it
        // fails, so three attempts give six.
        EXPECT_EQ(rig.logStartingWith("attempt ").size(), 2 * c.attempts);
        const std::vector<std::string> log = rig.log();
        const auto first = std::find(log.begin(), log.end(), kFirstAttachLine);
        // Must stop the test here: the iterator arithmetic below would run past the end if the
        // line were missing.
        ASSERT_NE(first, log.end());
        // Counts the attach line itself plus the expected lines after it, so the range built next
        // stays inside the log.
        ASSERT_GE(size_t(log.end() - first), 1 + c.firstAttemptLines.size());
        EXPECT_EQ(std::vector<std::string>(first + 1, first + 1 + ptrdiff_t(c.firstAttemptLines.size())),
                  c.firstAttemptLines);
        // Each attempt's lines, then the stop's.
        EXPECT_EQ(rig.logStartingWith("extension: ").size(), (c.attempts + 1) * c.extensionLines.size());

        // Every attempt found the hand-over, written again before each retry.
        EXPECT_EQ(rig.handedOverAtAttach, std::vector<bool>(c.attempts, true));
        // One write per attempt, not one per mount. The attach takes the token away, so a retry
        // without a second write would find no password.
        EXPECT_EQ(rig.descriptorWrites, int(c.attempts));
        EXPECT_EQ(rig.tokenWrites, int(c.attempts));
        // Status -2 stands for an attach stopped at its time limit, the one failure here that
        // leads to the grace period instead of a retry.
        const bool timedOut = c.answers[0].status == -2;
        // A time-out that never completes waits through all 15 rounds. Otherwise there is a pause
        // between attempts but none after the last: 2 for three attempts, 0 for one.
        EXPECT_EQ(rig.fake().clock.sleeps(), cloudRetrySleeps(timedOut ? 15 : c.attempts - 1));
        // The list of attached images is asked for once per grace round, and not at all after an
        // ordinary failure.
        EXPECT_EQ(rig.fake().count("attachedImages"), timedOut ? 15u : 0u);
        rig.expectNothingLeft();
    }
}

// Checks the order of the calls, which the final state of the stores cannot show. An
// invalid-password record ends the mount after one attempt, so the expected sequence holds a
// single attach followed by the clean-up.
TEST(CloudObjectMount, StopsInTheOrderThatLeavesNoRecordBehind) {
    CloudMountRig rig;
    rig.attaches = {{1, "hdiutil: attach failed", CloudMountFailureCode::invalidPassword, "wrong"}};
    // The outcome is dropped on purpose; the calls made on the fake system are what counts here.
    rig.mount();
    std::vector<std::string> records;
    for (const std::string& member : rig.fake().memberNames()) {
        // Leaves out the two calls that do not bear on the hand-over, so the comparison covers the
        // records, the attach and the extension's lines. The lines appear twice in it: once for
        // the failed attempt and once at the stop.
        if (member != "prepareFileSystemExtension" && member != "sleep") records.push_back(member);
    }
    // The record is read after the attach, and cleared before the first
    // write and after every removal.
    EXPECT_EQ(records, (std::vector<std::string>{"clearCloudFailure", "registerCloud", "storeToken", "attachImage",
                                                 "extensionFailures", "cloudFailure", "removeCloudRegistration",
                                                 "discardToken", "extensionFailures", "clearCloudFailure"}));
    const std::vector<testing::FakeCall> calls = rig.fake().calls();
    for (const testing::FakeCall& call : calls) {
        if (call.member == "attachImage") {
            // The sequence above contains one attach, so the first proxy is the one this call was
            // given.
            const std::string proxy = rig.attachedProxies.at(0);
            // The request must ask for a read-only attach that mounts, with a limit of 120
            // seconds, the same figure the time-out error tells the user.
            EXPECT_EQ(call.arguments, (std::vector<std::string>{proxy + " read-only mounted 120s"}));
        }
    }
}

// Covers the ways a mount still succeeds after its first attach brought no usable volume: a retry,
// a late completion seen in the grace period, and a retry after an unmounted device was detached.
TEST(CloudObjectMount, MountsOnALaterAttemptOrAfterTheGracePeriod) {
    struct Case {
        std::string label;
        std::vector<CloudAttachAnswer> answers;
        // From which grace round on the tool lists the attachment (0: never).
        int listedFromRound;
        // The device that ends up mounted; in the detach case it is the second one, image:0:80,
        // not the first.
        std::string device;
        size_t attempts;
        std::vector<ManualClock::Duration> sleeps;
        // Devices given back during the mount, which must not include the one that stays mounted.
        std::vector<std::string> detached;
        // Compared in the cases with two attempts; the time-out case has one attempt and leaves it
        // empty.
        std::vector<std::string> linesBeforeSecondAttempt;
    };
    // In the time-out case the list is read before each pause: rounds 1 to 4 find nothing and
    // pause, round 5 finds the image, so there are 4 pauses. In the last case the tool reports
    // status 0, yet a device without a mount point counts as a failed attempt, logged as "failed
    // (0)" with the last output line.
    const std::vector<Case> cases = {
        {"a failure without a record, then a success",
         {{1, "hdiutil: attach failed - resource busy"}, cloudAttached("image:0:77", kVaultMountPoint)},
         0,
         "image:0:77",
         2,
         cloudRetrySleeps(1),
         {},
         {"attempt 1/3: cloud attach/mount failed (1): hdiutil: attach failed - resource busy"}},
        {"a time-out whose attachment is listed in the fifth grace round",
         {{-2, "timed out"}},
         5,
         "image:0:78",
         1,
         cloudRetrySleeps(4),
         {},
         {}},
        {"a device without a mount point is detached before the next attempt",
         {cloudAttached("image:0:79", std::nullopt, "attached\nno volume"),
          cloudAttached("image:0:80", kVaultMountPoint)},
         0,
         "image:0:80",
         2,
         cloudRetrySleeps(1),
         {"image:0:79"},
         {"attempt 1/3: cloud attach/mount failed (0): no volume", "detached image:0:79"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CloudMountRig rig;
        rig.attaches.assign(c.answers.begin(), c.answers.end());
        // Counts the list queries; the hook below holds it by reference, so it lives outside the
        // hook and starts at zero for each case.
        int round = 0;
        // Stands in for the tool's list of attached images. It names the proxy of the latest
        // attach, which is already recorded because the list is asked for after an attach has
        // timed out.
        rig.fake().attachedImages.setDefault([&] {
            ++round;
            std::vector<AttachedImage> listed;
            // The first condition keeps 0 as "never"; without it, round 1 would already satisfy
            // the comparison.
            if (c.listedFromRound > 0 && round >= c.listedFromRound)
                listed.push_back({rig.attachedProxies.back(), c.device, kVaultMountPoint, true});
            return listed;
        });

        const testing::CloudMountOutcome outcome = rig.mount();

        // The volume is dereferenced further down, so a failed mount must end the test here, with
        // its error text in the output.
        ASSERT_TRUE(outcome.volume) << cloudMountErrorText(outcome.error);
        ASSERT_EQ(rig.attachedProxies.size(), c.attempts);
        // The first attempt's proxy is expected even when the second attempt succeeded: a retry
        // attaches the same file again and does not make a new one.
        const std::string proxy = rig.attachedProxies[0];
        // Read back from the file on disk, so the volume's ID is checked against what the attached
        // side would find there.
        const std::optional<Uuid> mountID = readCloudProxyFileMountID(proxy);
        ASSERT_TRUE(mountID);
        MountedVolume expected;
        expected.id = *mountID;
        expected.name = kVaultName;
        // Keeps the provider's file name as it is, with comma, equals sign and extension, unlike
        // the cleaned name above.
        expected.containerPath = "Dropbox: Team,Vault=2024.tvc";
        expected.mountPoint = kVaultMountPoint;
        expected.attachedDisk = c.device;
        expected.readOnly = true;
        // The volume refers to its proxy file, which therefore has to outlive the mount call.
        expected.backingImagePath = proxy;
        expected.cloudLocator = testing::teamVaultLocator();
        expected.cloudItemIdentifier = "item-42";
        EXPECT_EQ(*outcome.volume, expected);
        EXPECT_EQ(rig.manager().volumes(), std::vector<MountedVolume>{expected});

        // The volume keeps its descriptor and proxy; the module took the token.
        EXPECT_EQ(rig.descriptorWrites, int(c.attempts));
        // Guards the two uses of begin() that follow, which need an entry to point at.
        ASSERT_EQ(rig.descriptors.size(), 1u);
        EXPECT_EQ(rig.descriptors.begin()->second.mountID, *mountID);
        EXPECT_EQ(rig.descriptors.begin()->second.locator, testing::teamVaultLocator());
        // With two attempts, the second true shows that the token taken by the first attach was
        // written again.
        EXPECT_EQ(rig.handedOverAtAttach, std::vector<bool>(c.attempts, true));
        EXPECT_TRUE(rig.tokens.empty());
        EXPECT_TRUE(rig.failures.empty());
        // Exactly one file, so a retry left no second proxy behind.
        EXPECT_EQ(rig.proxyFiles(), std::vector<std::string>{proxy});
        EXPECT_TRUE(rig.manager().mounting().empty());
        // The path is no longer listed as active although the file stays: from here on the mounted
        // volume holds it.
        EXPECT_TRUE(rig.manager().activeCloudProxyPaths().empty());

        EXPECT_EQ(rig.fake().clock.sleeps(), c.sleeps);
        EXPECT_EQ(rig.detached, c.detached);
        const std::vector<std::string> log = rig.log();
        // The success line must come last, so a warning logged after it would fail the check.
        EXPECT_EQ(log.back(), "mounted cloud object at " + kVaultMountPoint + " (" + c.device + ") read-only");
        // Logged once when the late attachment is found, and absent when an ordinary retry
        // succeeded.
        EXPECT_EQ(std::count(log.begin(), log.end(), "cloud attach completed during the cancellation grace period"),
                  c.listedFromRound > 0 ? 1 : 0);
        // A second attach line exists in the retried cases alone, so the search for it is limited
        // to them.
        if (c.attempts == 2) {
            const auto first = std::find(log.begin(), log.end(), kFirstAttachLine);
            const auto second = std::find(
                log.begin(), log.end(), "attempt 2/3: attaching Dropbox object Team Vault 2024 for Disk Arbitration…");
            ASSERT_NE(first, log.end());
            ASSERT_NE(second, log.end());
            // The range lies strictly between the two attach lines, so an unexpected extra line
            // fails too. It also shows that the unmounted device is detached before the next
            // attach begins.
            EXPECT_EQ(std::vector<std::string>(first + 1, second), c.linesBeforeSecondAttempt);
        }
    }
}

// Each case puts the manager in a state that forbids the mount. The refusal must come before the
// first write, and since nothing was handed over, the removal calls must not happen either.
TEST(CloudObjectMount, RefusesBeforeAnythingIsHandedOver) {
    // A volume from a local file, with path and mount point derived from the name so that several
    // of them do not clash with each other or with the vault.
    const auto volumeNamed = [](const std::string& name) {
        return testing::mountedVolume(name, "/srv/" + name + ".tvc", "/media/u/" + name);
    };
    struct Case {
        std::string label;
        // Runs on the new rig just before the mount, through the manager's own methods.
        std::function<void(CloudMountRig&)> before;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the application is quitting", [](CloudMountRig& rig) { rig.manager().setTerminating(true); },
         "Tessarine Mount is quitting and cannot start another mount. | -"},
        {"the provider is being disconnected",
         [](CloudMountRig& rig) { rig.manager().beginCloudProviderRemoval(CloudProviderKind::dropbox); },
         "Dropbox is being disconnected. Wait for that operation to finish. | -"},
        {"an earlier process left the storage mounted",
         [](CloudMountRig& rig) {
             // The rig reports this identity for the object being opened, and the next line marks
             // the same one as left over. The refusal depends on the two being equal.
             rig.storageIdentity = *Uuid::parse("4D61E32A-B9FE-5E9A-AA8E-182CEF676CFD");
             rig.manager().noteOrphanedStorageIdentity(*rig.storageIdentity);
         },
         "“Team Vault 2024” is already in use on a volume left by the previous Tessarine Mount process. | Close the "
         "storage there first. If it is no longer open anywhere, the mark is stale; Tessarine Ruzizuro or Tessarine "
         "for Windows can clear it."},
        {"the same object is mounted under another name and revision",
         [&](CloudMountRig& rig) {
             // Shares account and file ID with the requested object but not name or revision, so
             // it counts as the same one. The error names the volume already mounted, not the name
             // that was asked for.
             MountedVolume mounted = volumeNamed("Older Vault");
             CloudObjectLocator locator = testing::teamVaultLocator();
             locator.displayName = "Older Vault.tvc";
             locator.revision = "rev-1";
             mounted.cloudLocator = locator;
             rig.manager().appendVolume(mounted);
         },
         "“Older Vault” is already mounted at /media/u/Older Vault. | -"},
        {"four storages are mounted",
         [&](CloudMountRig& rig) {
             // Four mounted volumes reach the limit exactly, so the vault would be the fifth.
             for (const char* name : {"A", "B", "C", "D"}) rig.manager().appendVolume(volumeNamed(name));
         },
         "No more than 4 encrypted storages can be mounted at the same time. | Eject one of the mounted encrypted "
         "storages, then try again."},
        {"three are mounted and one is being mounted",
         [&](CloudMountRig& rig) {
             // A mount in progress takes a place as well: three mounted and one reserved make
             // four. Without counting it, two mounts running together could pass the limit.
             for (const char* name : {"A", "B", "C"}) rig.manager().appendVolume(volumeNamed(name));
             rig.manager().beginMounting("/srv/E.tvc", "E");
         },
         "No more than 4 encrypted storages can be mounted at the same time. | Eject one of the mounted encrypted "
         "storages, then try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CloudMountRig rig;
        c.before(rig);
        // Taken after the setup, because one case has its own reservation for /srv/E.tvc that the
        // refused mount must leave in place.
        const std::set<std::string> mountingBefore = rig.manager().mounting();
        const size_t volumesBefore = rig.manager().volumes().size();

        const testing::CloudMountOutcome outcome = rig.mount();

        EXPECT_EQ(cloudMountErrorText(outcome.error), c.error);
        // The extension is prepared before the checks, so the call is expected once even in a
        // refused mount.
        EXPECT_EQ(rig.fake().count("prepareFileSystemExtension"), 1u);
        // Covers both halves of the hand-over, the writes and the removals, and the clearing of
        // the failure record that comes before them.
        for (const char* member : {"clearCloudFailure", "registerCloud", "storeToken", "attachImage",
                                   "removeCloudRegistration", "discardToken"}) {
            EXPECT_EQ(rig.fake().count(member), 0u) << member;
        }
        EXPECT_TRUE(rig.proxyFiles().empty());
        EXPECT_EQ(rig.manager().mounting(), mountingBefore);
        EXPECT_EQ(rig.manager().volumes().size(), volumesBefore);
        EXPECT_TRUE(rig.manager().activeCloudProxyPaths().empty());
    }
}

// Starts one mount, leaves it suspended, and asks for the same object again under a new name. The
// first mount's reservation has to refuse the second, and the refusal must not disturb the first.
TEST(CloudObjectMount, ASecondMountOfTheSameObjectIsRefusedWhileTheFirstRuns) {
    CloudMountRig rig;
    // One answer for one expected attach.
    rig.attaches = {cloudAttached("image:0:77", kVaultMountPoint)};
    // The first call runs until its proxy file is made off the main thread.
    QCoro::Task<testing::CloudMountOutcome> first =
        testing::runCloudMountTask(rig.manager(), testing::teamVaultLocator(), "first", std::nullopt, false);
    // The key is reserved before the first call suspends; reserving it later would let a second
    // call slip in between.
    EXPECT_EQ(rig.manager().mounting(), std::set<std::string>{kVaultKey});

    // Changes the display name alone. Account and file ID, and with them the key, stay the same.
    CloudObjectLocator renamed = testing::teamVaultLocator();
    renamed.displayName = "Renamed.tvc";
    const testing::CloudMountOutcome second = rig.mount(false, renamed);
    // Here the text uses the requested name without its extension, unlike the refusal for a volume
    // that is already mounted.
    EXPECT_EQ(cloudMountErrorText(second.error), "“Renamed” is being mounted. | -");
    // The one registration belongs to the first mount, so the second was turned away before
    // writing a descriptor.
    EXPECT_EQ(rig.fake().count("registerCloud"), 1u);

    // The first task is finished only now, after the refusal, and must still end in a mounted
    // volume.
    const testing::CloudMountOutcome mounted = QCoro::waitFor(std::move(first));
    ASSERT_TRUE(mounted.volume) << cloudMountErrorText(mounted.error);
    EXPECT_EQ(mounted.volume->name, kVaultName);
    EXPECT_EQ(rig.manager().volumes().size(), 1u);
    EXPECT_TRUE(rig.manager().mounting().empty());
}

// The caller's wish decides when there is one. Otherwise the setting does, and a missing setting
// counts as true.
TEST(CloudObjectMount, RevealsOnlyWhenTheCallerOrTheSettingAsks) {
    struct Case {
        std::optional<bool> reveal;
        std::optional<bool> setting;
        bool revealed;
    };
    // The telling rows are those where the two disagree: a caller's false beats a true setting,
    // and a caller's true beats a false one.
    const std::vector<Case> cases = {
        {false, true, false},       {false, std::nullopt, false}, {std::nullopt, std::nullopt, true},
        {std::nullopt, true, true}, {std::nullopt, false, false}, {true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("reveal ") + (c.reveal ? (*c.reveal ? "true" : "false") : "absent") + ", setting " +
                     (c.setting ? (*c.setting ? "true" : "false") : "missing"));
        CloudMountRig rig;
        // Written before the mount to the path the manager's own defaults use. When the case has
        // no value the key stays missing, which differs from false.
        if (c.setting) UserDefaults(rig.manager().defaults().path()).set(UserDefaults::kRevealAfterMount, *c.setting);
        rig.attaches = {cloudAttached("image:0:77", kVaultMountPoint)};
        const testing::CloudMountOutcome outcome = rig.mount(c.reveal);
        ASSERT_TRUE(outcome.volume) << cloudMountErrorText(outcome.error);
        std::vector<std::string> revealed;
        for (const testing::FakeCall& call : rig.fake().calls()) {
            if (call.member == "reveal") revealed.push_back(call.arguments.at(0));
        }
        // Compares the whole list, so revealing twice or revealing another folder fails as well.
        EXPECT_EQ(revealed, c.revealed ? std::vector<std::string>{kVaultMountPoint} : std::vector<std::string>{});
    }
}

// By the time the second clearing fails the volume is in use, so the error must end up in the log
// and not undo the mount or reach the caller.
TEST(CloudObjectMount, AFailureRecordThatCannotBeClearedLeavesTheMountMountedAndSaysSo) {
    CloudMountRig rig;
    rig.attaches = {cloudAttached("image:0:77", kVaultMountPoint)};
    // The record is cleared before the attach too; only the clearing after it fails.
    int clearings = 0;
    // Replaces the rig's own handler and counts the calls as it goes.
    rig.fake().clearCloudFailure.setDefault([&clearings](Uuid) {
        // The count goes up before the comparison: the first call compares 1 > 1 and passes, the
        // second 2 > 1 and throws.
        if (++clearings > 1) throw std::runtime_error("the keychain is locked");
    });
    const testing::CloudMountOutcome outcome = rig.mount(false);
    ASSERT_TRUE(outcome.volume) << cloudMountErrorText(outcome.error);
    ASSERT_EQ(rig.manager().volumes().size(), 1u);
    // Two calls also mean that the failed clearing is not tried again.
    EXPECT_EQ(clearings, 2);
    EXPECT_EQ(rig.logStartingWith("the cloud mount's last failure record stays"),
              std::vector<std::string>{"the cloud mount's last failure record stays: the keychain is locked"});
}

// Feeds the manager one saved cloud record and lets it mount on its own, without the rig's mount
// helper.
TEST(CloudObjectMount, RestoreOnLaunchMountsWithTheSavedPasswordAndNeverReveals) {
    CloudMountRig rig;
    // Switched on so that the final check means something: with the setting off, a missing reveal
    // would prove nothing.
    UserDefaults(rig.manager().defaults().path()).set(UserDefaults::kRevealAfterMount, true);
    MountedStorageRestoreRecord record;
    record.kind = MountedStorageRestoreRecord::Kind::cloud;
    record.passwordIdentifier = randomUuid();
    const CloudObjectLocator locator = testing::teamVaultLocator();
    // The saved form holds the provider as text; the other fields are taken from the same locator
    // the rig uses.
    record.cloudLocator = RestoreCloudLocator{"dropbox",           locator.accountID, locator.fileID,
                                              locator.displayName, locator.size,      locator.revision};
    record.cloudItemIdentifier = "item-42";
    rig.fake().loadRestoreSnapshot.pushValue(std::vector<MountedStorageRestoreRecord>{record});
    rig.fake().savedPassword.setDefaultValue(std::optional<std::string>("saved secret"));
    // The saved account has to match the connected one for the restore to go ahead.
    rig.fake().cloudAccountMatches.setDefaultValue(true);
    // The rig compares the token with this value at the attach. Setting it to the saved secret
    // makes the hand-over check below prove that the saved password was the one passed on.
    rig.password = "saved secret";
    rig.attaches = {cloudAttached("image:0:77", kVaultMountPoint)};

    QCoro::Task<> restoring = rig.manager().restoreOnLaunch();
    QCoro::waitFor(std::move(restoring));

    EXPECT_EQ(rig.handedOverAtAttach, std::vector<bool>{true});
    ASSERT_EQ(rig.manager().volumes().size(), 1u);
    EXPECT_EQ(rig.manager().volumes()[0].cloudItemIdentifier, "item-42");
    // A restore at launch opens no folder window even though the setting asks for it.
    EXPECT_EQ(rig.fake().count("reveal"), 0u);
    EXPECT_EQ(rig.log().back(), "restored cloud encrypted storage after clean disconnect");
}

// The steps fail one after the other: descriptor, then token, then proxy file. Whichever one
// fails, the earlier writes are taken back and the error returned, with no attach and no further
// attempt.
TEST(CloudObjectMount, AHandOverThatCannotBeWrittenIsTakenBackBeforeTheError) {
    const PlatformError denied = PlatformError::posix(EACCES);
    struct Case {
        std::string label;
        std::function<void(CloudMountRig&)> before;
        // Compared as a prefix, because the proxy error goes on with text that is not fixed here.
        std::string errorStart;
        // Counted inside the rig's default handler, which a pushed error bypasses: 0 when the
        // descriptor itself fails, 1 when a later step does.
        size_t descriptorsWritten;
    };
    const std::vector<Case> cases = {
        {"the descriptor", [&](CloudMountRig& rig) { rig.fake().registerCloud.pushError(denied); },
         "The password could not be handed to the file system extension: " + denied.description() + " | -", 0},
        {"the token", [&](CloudMountRig& rig) { rig.fake().storeToken.pushError(denied); },
         "The password could not be handed to the file system extension: " + denied.description() + " | -", 1},
        {"the proxy file",
         [](CloudMountRig& rig) {
             // The parent folder has to exist first, or the file below could not be created.
             std::filesystem::create_directories(std::filesystem::path(rig.cacheFolder()).parent_path());
             // A regular file at this path keeps folders from being created beneath it, so making
             // the proxy fails. The temporary stream closes at the end of the statement, before
             // the mount starts.
             std::ofstream(rig.cacheFolder()) << "a file where the caches folder belongs";
         },
         "“Team Vault 2024” could not be mounted. The disk-image proxy could not be created: ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CloudMountRig rig;
        c.before(rig);
        const testing::CloudMountOutcome outcome = rig.mount();
        const std::string text = cloudMountErrorText(outcome.error);
        // Taking a substring from 0 is valid even when the text is shorter than expected; the
        // comparison then simply fails and prints the full text.
        EXPECT_EQ(text.substr(0, c.errorStart.size()), c.errorStart) << text;
        EXPECT_EQ(rig.descriptorWrites, int(c.descriptorsWritten));
        // Both removals run in all three cases, even when the descriptor or the token was never
        // stored, so they have to cope with an entry that is absent.
        EXPECT_EQ(rig.fake().count("removeCloudRegistration"), 1u);
        EXPECT_EQ(rig.fake().count("discardToken"), 1u);
        EXPECT_EQ(rig.fake().count("attachImage"), 0u);
        EXPECT_TRUE(rig.descriptors.empty());
        EXPECT_TRUE(rig.tokens.empty());
        // Holds in the last case too: the proxy folder cannot exist under a regular file, and the
        // rig then reports an empty list.
        EXPECT_TRUE(rig.proxyFiles().empty());
        // A reservation left behind would refuse the next mount of the same object.
        EXPECT_TRUE(rig.manager().mounting().empty());
        EXPECT_TRUE(rig.manager().activeCloudProxyPaths().empty());
    }
}

}  // namespace
}  // namespace tessarine
