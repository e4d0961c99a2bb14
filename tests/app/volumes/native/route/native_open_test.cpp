/*
 * Drives whole native opens and checks four things together: the outcome, the order of session
 * calls, the log, and what the manager keeps afterwards. A read-write request runs an inspection
 * session and then, if the image suits, a mounting session; a read-only request goes straight to
 * mounting. Tests that need a single session therefore ask for read-only. The tests make fresh
 * fixtures for separate scenarios, since the recorded calls, the stop source and the manager's
 * names carry over between opens of one fixture.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "tests/app/volumes/native/route/native_open_support.h"

namespace tessarine {
namespace {

using namespace testing;

// Gives the domain, a space and the number, the form in which a described POSIX error is compared
// below.
std::string posixText(int code) { return std::string(kPOSIXErrorDomain) + " " + std::to_string(code); }

std::vector<std::string> joinedCalls(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Containers of one name in different folders get names of their own; a
// name is free again once its volume is closed.
TEST(NativeOpen, BaseNamesAreUniqueAndFreedByTheClose) {
    NativeOpenFixture f;
    const auto first = f.open(f.request("/srv/a", true));
    ASSERT_TRUE(first.volume) << describe(first.error);
    const auto second = f.open(f.request("/srv/b", true));
    ASSERT_TRUE(second.volume) << describe(second.error);

    EXPECT_EQ(first.volume->name, "Projects");
    EXPECT_EQ(second.volume->name, "Projects (2)");
    EXPECT_EQ(second.volume->mountPoint, "/media/u/Projects (2)");
    const std::map<std::string, std::string> names = {{"/srv/a/Projects.tvc", "Projects"},
                                                      {"/srv/b/Projects.tvc", "Projects (2)"}};
    EXPECT_EQ(f.manager().nativeMountBaseNames(), names);
    // The registration carries the name the inner mount points are made from.
    ASSERT_EQ(f.operations.registered.size(), 2u);
    EXPECT_EQ(f.operations.registered[1].baseName, "Projects (2)");
    EXPECT_EQ(f.manager().volumes().size(), 2u);
    EXPECT_TRUE(f.manager().nativeSessions().contains(first.volume->id));
    EXPECT_TRUE(f.manager().storageGuardLeases().contains(first.volume->key()));
    EXPECT_EQ(linesStartingWith(f.log(), "opened native TVC"),
              (std::vector<std::string>{"opened native TVC Projects readOnly=true at /media/u/Projects",
                                        "opened native TVC Projects readOnly=true at /media/u/Projects (2)"}));

    // The second volume stays open here. The third open gets the plain "Projects" back because the
    // search starts from the bare name, not from the highest number in use.
    QCoro::waitFor(f.manager().closeNativeSession(*first.volume, false));
    EXPECT_FALSE(f.hasBaseName("/srv/a/Projects.tvc"));
    const auto third = f.open(f.request("/srv/c", true));
    ASSERT_TRUE(third.volume) << describe(third.error);
    EXPECT_EQ(third.volume->name, "Projects");
}

// The eject of a native volume closes its session with the forced entries
// when forced, and only then.
TEST(NativeOpen, OnlyAForcedEjectUsesTheForcedEntries) {
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "not forced");
        NativeOpenFixture f;
        const auto opened = f.open(f.request("/srv/a", true));
        ASSERT_TRUE(opened.volume) << describe(opened.error);
        // Marks where the open's own calls end, so that the comparison below covers the close
        // alone.
        const size_t before = f.operations.calls.size();
        QCoro::waitFor(f.manager().closeNativeSession(*opened.volume, force));
        std::vector<std::string> closing;
        // Persist entries, such as "mount:persist:closed", sit between the teardown steps and are
        // left out, since this test is about which entries are used and in what order.
        for (size_t i = before; i < f.operations.calls.size(); ++i)
            if (f.operations.calls[i].find(":persist:") == std::string::npos) closing.push_back(f.operations.calls[i]);
        const std::vector<std::string> teardown =
            force ? std::vector<std::string>{"forcedDetachImage", "forcedUnmountService"}
                  : std::vector<std::string>{"detachImage", "unmountService"};
        // Forcing changes the first two steps; retiring the registration and releasing the source
        // are the same either way.
        EXPECT_EQ(closing, sessionCalls("mount", joinedCalls({teardown, {"retireRegistration", "releaseSource"}})));
        EXPECT_TRUE(f.manager().volumes().empty());
    }
}

// Numbers start at 2 and the first gap wins: with "Projects", "Projects (2)" and "Projects (4)"
// taken, the result is "Projects (3)". The path a name belongs to plays no part.
TEST(NativeOpen, BaseNameCandidatesCountUpPastEveryTakenName) {
    const std::map<std::string, std::string> taken = {
        {"/a", "Projects"}, {"/b", "Projects (2)"}, {"/c", "Projects (4)"}, {"/d", "Other"}};
    EXPECT_EQ(uniqueNativeMountBaseName("Projects", taken), "Projects (3)");
    EXPECT_EQ(uniqueNativeMountBaseName("Fresh", taken), "Fresh");
    EXPECT_EQ(uniqueNativeMountBaseName("Other", taken), "Other (2)");
}

// A read-write request inspects the image in a session of its own first:
// NTFS goes to the file route, an image without file systems is refused,
// anything else is mounted by a second session.
TEST(NativeOpen, AReadWriteRequestInspectsTheImageFirst) {
    // The listing of the image's volumes is recorded without a session prefix, so this list is
    // written out instead of going through the prefixing helper. It falls between attaching and
    // detaching, as the volumes can be listed only while the image is attached.
    const std::vector<std::string> listed = {"inspect:register", "inspect:mountService", "inspect:attachImage",
                                             "listImageVolumes"};
    const std::vector<std::string> closed =
        sessionCalls("inspect", {"detachImage", "unmountService", "retireRegistration", "releaseSource"});
    struct Case {
        const char* name;
        bool optionalMembers;  // the System's own listing
        std::vector<std::string> fileSystems;
        bool readOnly;
        std::vector<std::string> calls;
        std::string error;  // "" with or without a volume
        bool volume;
    };
    // The first two rows reach the same decision from different sources: the System's listing
    // needs no volume listing call, while the second finds "ntfs" beside "ext4", and one NTFS
    // volume is enough. The last row shows that NTFS matters for writing alone: read-only it is
    // mounted without an inspection.
    const Case cases[] = {
        {"NTFS by the System's listing", true, {"NTFS"}, false, kInspectionCalls, "", false},
        {"NTFS by the image's volumes", false, {"ext4", "ntfs"}, false, joinedCalls({listed, closed}), "", false},
        {"ext4", false, {"ext4"}, false, joinedCalls({listed, closed, kMountingCalls}), "", true},
        {"no file system", false, {}, false, joinedCalls({listed, closed}), posixText(ENOTSUP), false},
        {"NTFS read-only", false, {"ntfs"}, true, kMountingCalls, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeOpenFixture f(c.optionalMembers);
        f.operations.fileSystems = c.fileSystems;
        // Both sources get the same file systems; the case's flag decides which of them the open
        // consults.
        f.fake().nativeFilesystems.setDefaultValue(c.fileSystems);
        const auto outcome = f.open(f.request("/srv/a", c.readOnly));
        EXPECT_EQ(f.operations.operationCalls(), c.calls);
        EXPECT_EQ(describe(outcome.error), c.error);
        EXPECT_EQ(outcome.volume.has_value(), c.volume);
        // The base name stays reserved exactly as long as there is a volume, so a container left
        // to the file route or refused does not block the name.
        EXPECT_EQ(f.hasBaseName("/srv/a/Projects.tvc"), c.volume);
        EXPECT_EQ(f.availability, (std::vector<bool>{true, false}));
        // Comparing with a std::string compares the text; two char pointers would be compared by
        // address.
        const bool ntfs = c.name == std::string("NTFS by the System's listing") ||
                          c.name == std::string("NTFS by the image's volumes");
        EXPECT_EQ(linesStartingWith(f.log(), "native TVC inspection selected file handler"),
                  ntfs ? std::vector<std::string>{"native TVC inspection selected file handler for requested NTFS RW"}
                       : std::vector<std::string>{});
        EXPECT_EQ(f.manager().volumes().size(), c.volume ? 1u : 0u);

        // One record per session, each under a request of its own; the
        // inspection's ends closed.
        const bool inspected = !c.readOnly;
        // For "ext4" this is 1 + 1 = 2, for either NTFS read-write row 1 + 0 = 1, and for "NTFS
        // read-only" 0 + 1 = 1.
        const size_t sessions = (inspected ? 1u : 0u) + (c.volume ? 1u : 0u);
        ASSERT_EQ(f.operations.records.size(), sessions);
        if (sessions == 2) {
            EXPECT_NE(f.operations.records[0], f.operations.records[1]);
        }
        if (inspected) {
            // The inspection runs before the mounting session, so its record is the first one.
            const Uuid inspection = f.operations.records[0];
            std::optional<NativeTVCSessionPhase> last;
            // Phases of both sessions share one list, so they are filtered by request and the last
            // match is kept.
            for (const auto& [request, phase] : f.operations.persisted)
                if (request == inspection) last = phase;
            EXPECT_EQ(last, NativeTVCSessionPhase::closed);
            // Read-only, without the key-block backup, the lease left alone.
            const NativeSessionBinding& binding = f.operations.registered.front();
            // Holds although the request itself asked for read-write.
            EXPECT_TRUE(binding.readOnly);
            EXPECT_FALSE(binding.activateLease);
        }
        if (c.volume) {
            // The mounting session registers last; with a single session, front and back are the
            // same binding.
            const NativeSessionBinding& binding = f.operations.registered.back();
            EXPECT_EQ(binding.readOnly, c.readOnly);
            EXPECT_TRUE(binding.activateLease);
            EXPECT_EQ(binding.recordURL.path(), "/records/" + f.operations.records.back().text() + ".json");
            // The volume takes the mounting session's request as its id, which ties it to its
            // record.
            EXPECT_EQ(outcome.volume->id, f.operations.records.back());
            EXPECT_EQ(linesStartingWith(f.log(), "opened native TVC"),
                      (std::vector<std::string>{std::string("opened native TVC Projects readOnly=") +
                                                (c.readOnly ? "true" : "false") + " at /media/u/Projects"}));
        }
    }
}

// Every phase the sessions reach is logged under their request.
TEST(NativeOpen, EachSessionLogsItsStages) {
    NativeOpenFixture f;
    ASSERT_TRUE(f.open(f.request("/srv/a", true)).volume);
    // A read-only open has one session, so the first record is the one whose stages are logged.
    const std::string request = f.operations.records.front().text();
    const std::vector<std::string> expected = {"registering", "mountingService", "attachingImage",
                                               "mountingNativeVolumes", "mounted"};
    std::vector<std::string> stages;
    for (const std::string& line : linesStartingWith(f.log(), "native TVC request=" + request + " stage="))
        stages.push_back(line.substr(line.find("stage=") + 6));
    EXPECT_EQ(stages, expected);
}

// A key-block backup unlocks for reading only: a read-write request is
// refused before anything happens; the same request read-only proceeds.
TEST(NativeOpen, AHeaderBackupRefusesReadWriteBeforeAnyHook) {
    const TVCKeyFileCapability backup({'k', 'b'}, TVCKeyFileCapability::Identity{.device = 1, .inode = 2});
    NativeOpenFixture f;
    NativeOpenRequest writable = f.request("/srv/a", false);
    writable.headerBackup = backup;
    const auto refused = f.open(writable);
    EXPECT_EQ(describe(refused.error), posixText(EROFS));
    EXPECT_TRUE(f.operations.calls.empty());
    EXPECT_TRUE(f.operations.records.empty());
    // Not even the callback has run: this refusal comes earlier than the failures in the
    // cancellation test below, which still report true and then false.
    EXPECT_TRUE(f.availability.empty());
    EXPECT_TRUE(f.manager().nativeMountBaseNames().empty());

    // The same fixture serves again, so the exact call list and the single registration below also
    // show that the refused request left nothing behind.
    NativeOpenRequest readable = f.request("/srv/a", true);
    readable.headerBackup = backup;
    const auto opened = f.open(readable);
    ASSERT_TRUE(opened.volume) << describe(opened.error);
    EXPECT_EQ(f.operations.operationCalls(), kMountingCalls);
    ASSERT_EQ(f.operations.registered.size(), 1u);
    ASSERT_TRUE(f.operations.registered[0].headerBackup);
    EXPECT_EQ(f.operations.registered[0].headerBackup->bookmark(), backup.bookmark());
}

// The mount prompt offers cancellation exactly while the open runs.
TEST(NativeOpen, TheCancellationCallbackSeesTrueThenFalseOnce) {
    struct Case {
        const char* name;
        std::function<void(NativeOpenFixture&, NativeOpenRequest&)> arrange;
    };
    // Each row bends the fixture or the request just before a read-write open, so that the open
    // ends at a different point. The expected pair is the same even for the rows with two
    // sessions: the callback spans the whole open, not a session.
    const Case cases[] = {
        {"mounted", [](NativeOpenFixture&, NativeOpenRequest&) {}},
        {"left to the file route",
         [](NativeOpenFixture& f, NativeOpenRequest&) { f.operations.fileSystems = {"ntfs"}; }},
        {"failed",
         [](NativeOpenFixture& f, NativeOpenRequest&) {
             // The key names session and operation, so the inspection's own attach still succeeds
             // and the failure arrives in the second session.
             f.operations.failures["mount:attachImage"] = std::make_exception_ptr(PlatformError::posix(EBUSY));
         }},
        {"no base name fits",
         [](NativeOpenFixture&, NativeOpenRequest& r) {
             r.path = "/srv/a/" + std::string(300, 'n') + ".tvc";
             // The URL is derived from the path and has to be renewed whenever the path is
             // changed.
             r.url = StorageURL::fileURL(r.path);
         }},
        {"no record", [](NativeOpenFixture& f, NativeOpenRequest&) { f.operations.recordURLFails = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeOpenFixture f;
        NativeOpenRequest r = f.request();
        c.arrange(f, r);
        f.open(r);
        EXPECT_EQ(f.availability, (std::vector<bool>{true, false}));
    }
}

// The name of 300 characters is longer than the 255 bytes Linux file systems commonly allow for
// one path component. The open fails while choosing the name, before a session makes its first
// call.
TEST(NativeOpen, AnOverlongNameReservesNothing) {
    NativeOpenFixture f;
    NativeOpenRequest r = f.request();
    r.path = "/srv/a/" + std::string(300, 'n') + ".tvc";
    r.url = StorageURL::fileURL(r.path);
    EXPECT_EQ(describe(f.open(r).error), posixText(ENAMETOOLONG));
    EXPECT_TRUE(f.manager().nativeMountBaseNames().empty());
    EXPECT_TRUE(f.operations.calls.empty());
}

// A cancellation while the mounting session opens: the session tears down
// what it built, and the call ends cancelled with nothing kept.
TEST(NativeOpen, ACancellationDuringTheMountingSessionKeepsNothing) {
    // One point lies in the mounting session and the other in the inspection before it, so both
    // teardowns are covered.
    for (const char* at : {"mount:mountService", "inspect:attachImage"}) {
        SCOPED_TRACE(at);
        NativeOpenFixture f;
        // The stop is requested from inside the recorded call, which places it at the same step in
        // each run, without timing.
        f.operations.onCall = [&f, at](const std::string& call) {
            if (call == at) f.stop.request_stop();
        };
        const auto outcome = f.open(f.request());
        EXPECT_EQ(describe(outcome.error), "cancelled");
        EXPECT_FALSE(outcome.volume);
        EXPECT_TRUE(f.manager().volumes().empty());
        EXPECT_TRUE(f.manager().nativeSessions().empty());
        EXPECT_FALSE(f.hasBaseName("/srv/a/Projects.tvc"));
        EXPECT_EQ(f.availability, (std::vector<bool>{true, false}));
        // "mount:mountService" gives "mount" and "inspect:attachImage" gives "inspect": the
        // session that was running when the stop came.
        const std::string session = std::string(at).substr(0, std::string(at).find(':'));
        // The closed phase is the last thing recorded, so the teardown has finished before the
        // open returns, and no further session starts after a cancelled inspection.
        EXPECT_EQ(f.operations.calls.back(), session + ":persist:closed");
        // A cancellation must not be logged as a missing capability.
        EXPECT_TRUE(linesStartingWith(f.log(), "sector capability unavailable").empty());
    }
}

}  // namespace
}  // namespace tessarine
