/*
 * Checks the guard that refuses to retire a native session while another live session's storage
 * lies on one of its volumes. Each case writes session records as JSON files into a temporary
 * folder, hands the guard a mount table made by hand and turns the outcome, a plain return or one
 * of several exceptions, into a string to compare. The last test covers the lexical path
 * normalisation that lets the guard compare source paths.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "app/volumes/mount_error.h"
#include "app/volumes/system/native_dependent_storages.h"
#include "base/errors/platform_error.h"
#include "platform/random/random_uuid.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using Entry = KernelMountTable::Entry;
using testing::TemporaryFolder;

// The source device is what the cases vary: the device of the retiring volume lets the guard match
// by device, 0 leaves it only the path.
SectorProbeRegistration registrationOf(const Uuid& requestID, uint64_t sourceDevice) {
    SectorProbeRegistration registration;
    registration.version = 4;
    registration.requestID = requestID;
    registration.identifier = randomUuid();
    registration.sourceDevice = sourceDevice;
    registration.headerDigest = std::vector<uint8_t>(32, 7);
    registration.readOnly = true;
    return registration;
}

// The session being retired: one inner volume at /media/u/Data. Its own
// record would block as the others do (its registration names the volume's
// device): the guard must skip it.
NativeSessionSnapshot retiring() {
    // One id names the session, its registration and, through writeRecord, its file; the guard can
    // know the session's own record by it.
    const Uuid requestID = randomUuid();
    NativeSessionSnapshot snapshot(requestID, StorageURL::fileURL("/srv/outer.tvc"));
    snapshot.phase = NativeTVCSessionPhase::mounted;
    snapshot.registration = registrationOf(requestID, 0x10301);
    snapshot.volumes = {{"/dev/loop9p1", std::nullopt, "ext4", StorageURL::fileURL("/media/u/Data")}};
    return snapshot;
}

// Agrees with the volume of retiring() in point, source and filesystem, and with its registration
// in the device 0x10301. The row with another source changes only /dev/loop9p1 to /dev/loop7p1 and
// must end in ESTALE.
const Entry kMounted{"/media/u/Data", "/dev/loop9p1", "ext4", 0x10301, 0, 0, 41};

// The record store and the guard refuse the main thread.
template <class Work>
auto offMain(Work work) {
    // The async policy forces a new thread; a deferred task would run in get(), on the caller's
    // own. get() waits for the end, so references captured by the work stay valid, and it rethrows
    // what the work threw.
    return std::async(std::launch::async, std::move(work)).get();
}

void writeRecord(const NativeSessionSnapshot& snapshot, const std::string& folder) {
    offMain([&] {
        writeNativeSessionRecord(snapshot, StorageURL::fileURL(folder + "/" + snapshot.requestID.text() + ".json"));
    });
}

std::string guardOutcomeHere(const NativeSessionSnapshot& snapshot, const std::string& folder,
                             const std::vector<Entry>& table) {
    // The handler for std::exception stands last: the first one that matches is taken, and it
    // would hide the kinds derived from it.
    try {
        ensureNoDependentNativeStorages(snapshot,
                                        StorageURL::fileURL(folder + "/" + snapshot.requestID.text() + ".json"),
                                        StorageURL::fileURL("/media/u/Data"), table);
    } catch (const PlatformError& error) {
        return "errno " + std::to_string(error.errorCode());
    } catch (const MountError& error) {
        return "refused: " + error.name() + ": " + error.reason();
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
    return "ok";
}

std::string guardOutcome(const NativeSessionSnapshot& snapshot, const std::string& folder,
                         const std::vector<Entry>& table) {
    return offMain([&] { return guardOutcomeHere(snapshot, folder, table); });
}

struct Other {
    const char* name;
    std::string source;
    uint64_t sourceDevice;
    NativeTVCSessionPhase phase;
    bool retired;  // only the retired registration is left
};

TEST(NativeDependentStorages, ALiveSessionFromAVolumeBeingRetiredBlocks) {
    const std::string refused = "refused: Data: Close the encrypted storages opened from this volume first.";
    struct Case {
        Other other;
        std::vector<Entry> table;
        std::string expected;
    };
    const auto mounted = NativeTVCSessionPhase::mounted;
    // "/media/u/Data/./x/../inner.tvc" normalises to "/media/u/Data/inner.tvc", inside the volume,
    // while "/media/u/Database" shares only the text of the prefix. With an empty table the volume
    // is not mounted, so even a matching device and path do not block.
    const Case cases[] = {
        {{"by device", "/elsewhere/a.tvc", 0x10301, mounted, false}, {kMounted}, refused},
        {{"retired registration, by device", "/elsewhere/a.tvc", 0x10301, mounted, true}, {kMounted}, refused},
        {{"by path through . and ..", "/media/u/Data/./x/../inner.tvc", 0, mounted, false}, {kMounted}, refused},
        {{"closed record", "/media/u/Data/inner.tvc", 0x10301, NativeTVCSessionPhase::closed, false}, {kMounted}, "ok"},
        {{"a sibling path", "/media/u/Database/inner.tvc", 0, mounted, false}, {kMounted}, "ok"},
        {{"volume not mounted", "/media/u/Data/inner.tvc", 0x10301, mounted, false}, {}, "ok"},
        {{"point holds another source", "/media/u/Data/inner.tvc", 0, mounted, false},
         {Entry{"/media/u/Data", "/dev/loop7p1", "ext4", 0x10301, 0, 0, 41}},
         "errno " + std::to_string(ESTALE)},
        {{"point mounted twice", "/elsewhere/a.tvc", 0, mounted, false},
         {kMounted, kMounted},
         "errno " + std::to_string(ESTALE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other.name);
        TemporaryFolder folder;
        const NativeSessionSnapshot snapshot = retiring();
        writeRecord(snapshot, folder.path());
        const Uuid otherID = randomUuid();
        NativeSessionSnapshot other(otherID, StorageURL::fileURL(c.other.source));
        other.phase = c.other.phase;
        // A closed record gets no registration at all, so the device in its row is never written.
        if (c.other.retired) {
            other.retiredRegistration = registrationOf(otherID, c.other.sourceDevice);
        } else if (c.other.phase != NativeTVCSessionPhase::closed) {
            other.registration = registrationOf(otherID, c.other.sourceDevice);
        }
        writeRecord(other, folder.path());
        // Broken JSON under a name that is no request id must be passed over; otherwise no case
        // could end in "ok" or a refusal.
        std::ofstream(folder.path() + "/not-a-request.json") << "{";
        EXPECT_EQ(guardOutcome(snapshot, folder.path(), c.table), c.expected);
    }
}

// The same broken content under a request id's name must stop the guard: it cannot tell whether
// that session depends on the volume. The outcome has to be an error, neither "ok" nor a refusal
// that names an open storage.
TEST(NativeDependentStorages, AnUnreadableRecordStopsTheRetirement) {
    TemporaryFolder folder;
    const NativeSessionSnapshot snapshot = retiring();
    std::ofstream(folder.path() + "/" + randomUuid().text() + ".json") << "{";
    const std::string outcome = guardOutcome(snapshot, folder.path(), {kMounted});
    EXPECT_NE(outcome, "ok");
    EXPECT_FALSE(outcome.starts_with("refused")) << outcome;
}

TEST(NativeDependentStorages, PathsAreNormalisedLexically) {
    // A ".." above the root is dropped, above a relative start it is kept: in "a/../.." the first
    // cancels "a" and the second remains. "a/.." leaves ".", but the empty path stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},          {"/", "/"},    {"/a/./b/../c", "/a/c"}, {"/../a", "/a"},
        {"a/../..", ".."}, {"a/..", "."}, {"//a//b/", "/a/b"},     {"../a/./b", "../a/b"},
    };
    for (const auto& [path, normal] : cases) EXPECT_EQ(lexicallyNormalPath(path), normal) << path;
}

}  // namespace
}  // namespace tessarine
