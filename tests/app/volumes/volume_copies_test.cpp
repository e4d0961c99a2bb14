// Two copies of one container share their storage identifier (a hash of the
// file's head) but are two volumes: each is listed, leased, ejected and
// released on its own.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "tests/app/volumes/local_mount_test_support.h"

#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

using testing::attemptLocalMount;
using testing::FakeManager;
using testing::fakeSource;
using testing::localMountRequest;
using testing::mountedVolume;
using testing::pumpUntil;

// The two paths differ only in the file name, which the fixture turns into the mount point's last
// part. The tests pass these constants themselves around, so comparing the pointers is enough to
// tell which copy is meant.
constexpr const char* kOriginalPath = "/nonexistent/copies/a.tvc";
constexpr const char* kCopyPath = "/nonexistent/copies/b.tvc";

// Each call draws new random ids, so two leases for the same inode still differ: a test that
// compares leases later has to keep the value it queued or stored. The device is the same for both
// copies, which leaves the inode to tell the files apart.
StorageGuardMountLease copyLease(uint64_t inode) {
    StorageGuardMountLease lease;
    lease.instance = randomUuid();
    lease.lease = randomUuid();
    lease.node.device = 2049;
    lease.node.inode = inode;
    return lease;
}

// The leases the fake released, by their lease ids.
std::vector<std::string> releasedLeases(const testing::FakeSystem& fake) {
    std::vector<std::string> released;
    for (const testing::FakeCall& call : fake.calls()) {
        // The first argument is the lease id as text, comparable with lease.text(). The list keeps
        // the order of the calls and any repeats, so a double release shows up as an extra entry.
        if (call.member == "guardRelease") released.push_back(call.arguments.at(0));
    }
    return released;
}

// The identities of the snapshot written back after a restore.
std::string restoredRecordsWrittenBack(const testing::FakeSystem& fake) {
    // Takes the first write only. A run without a write gives "not written", which stays distinct
    // from "[]", the text of a write that kept no record.
    for (const testing::FakeCall& call : fake.calls()) {
        if (call.member == "replaceRestoreSnapshot") return call.arguments.at(0);
    }
    return "not written";
}

// Two files with the same head: one identifier, two inodes, a mark each.
struct CopiesFixture {
    // The handlers below capture this and read the marks when the manager calls them, so the
    // fixture has to stay where it was built; the tests keep it as a local.
    CopiesFixture() {
        auto& fake = fixture.fake;
        fake.sourceAccess.setDefault([](StorageURL url, bool readOnly) {
            StorageSourceAccess source = fakeSource(url, readOnly);
            source.identity.inode = url.path() == kOriginalPath ? 100 : 200;
            return source;
        });
        fake.probe.setDefaultValue(StorageSession::ProbeResult{0});
        fake.isSMBSource.setDefaultValue(false);
        fake.allowSMBWrites.setDefaultValue(false);
        fake.identifier.setDefaultValue(identifier);
        fake.busiedName.setDefault([this](std::string path) {
            auto mark = marks.find(path);
            return mark == marks.end() ? std::nullopt : std::optional<std::string>(mark->second);
        });
        fake.setBusiedName.setDefault([this](std::string path, std::optional<std::string> mark) {
            if (mark) {
                marks[path] = *mark;
            } else {
                marks.erase(path);
            }
        });
        fake.normalizeBusyMark.setDefault([](std::string, std::string mark) { return mark; });
        // Removes a mark only if the path has one and it equals the owned text, and reports
        // whether it did. A mark that differs survives and gives false. The identity argument
        // plays no part here.
        fake.clearOwnedBusyMark.setDefault(
            [this](std::string path, std::string owned, std::optional<StorageSourceAccess::Identity>) {
                auto mark = marks.find(path);
                if (mark == marks.end() || mark->second != owned) return false;
                marks.erase(mark);
                return true;
            });
        fake.mountPathResource.setDefault([](StorageURL url, bool, std::vector<std::string>) {
            // Keeps what follows the last slash: "/nonexistent/copies/a.tvc" becomes
            // "/media/u/a.tvc". The two copies therefore get different mount points though they
            // share an identifier.
            return StorageURL::fileURL("/media/u/" + url.path().substr(url.path().rfind('/') + 1));
        });
        fake.removeEmptyDirectory.setDefaultValue(true);
    }

    // Both copies as the mount roads leave them, each with its lease.
    void listBoth() {
        for (const auto& [path, inode] : {std::pair{kOriginalPath, 100}, std::pair{kCopyPath, 200}}) {
            MountedVolume volume = mountedVolume("copy", path, std::string("/media/u/") + (inode == 100 ? "a" : "b"));
            // The shared identifier is set before the volume is listed and its lease stored,
            // because the lease is later looked up by key(), which has to hold this id by then.
            volume.id = identifier;
            fixture.manager->appendVolume(volume);
            fixture.manager->storeGuardLease(volume, copyLease(inode));
        }
    }
    // Finds a volume by path because the id would match both copies. It throws when the path is
    // missing, which fails the test with the path named. The result is a reference, so tests that
    // eject afterwards copy it first.
    const MountedVolume& listed(const std::string& path) const {
        for (const MountedVolume& volume : fixture.manager->volumes()) {
            if (volume.containerPath == path) return volume;
        }
        throw std::logic_error("not listed: " + path);
    }

    FakeManager fixture;
    const Uuid identifier = randomUuid();
    std::map<std::string, std::string> marks;
};

TEST(VolumeCopies, TwoCopiesMountSideBySideAndEjectingOneLeavesTheOtherAndItsLease) {
    CopiesFixture copies;
    VolumeManager& manager = *copies.fixture.manager;
    auto& fake = copies.fixture.fake;
    const StorageGuardMountLease originalLease = copyLease(100), copyOfLease = copyLease(200);
    // Queued answers are used in order: the first mount below receives the original's lease, the
    // second the copy's.
    fake.guardReserve.pushValue(originalLease);
    fake.guardReserve.pushValue(copyOfLease);

    ASSERT_EQ(QCoro::waitFor(attemptLocalMount(manager, localMountRequest(kOriginalPath))), "mounted");
    ASSERT_EQ(QCoro::waitFor(attemptLocalMount(manager, localMountRequest(kCopyPath))), "mounted");
    ASSERT_EQ(manager.volumes().size(), 2u);
    const MountedVolume original = copies.listed(kOriginalPath);
    const MountedVolume copy = copies.listed(kCopyPath);
    EXPECT_EQ(original.id, copy.id) << "the identifier names the contents, not the file";
    EXPECT_NE(original.mountPoint, copy.mountPoint);
    EXPECT_EQ(manager.storageGuardLeases().at(original.key()), originalLease);
    EXPECT_EQ(manager.storageGuardLeases().at(copy.key()), copyOfLease);

    QCoro::waitFor(manager.eject(original, false));
    EXPECT_EQ(manager.volumes(), std::vector<MountedVolume>{copy});
    // The recorded releases add up over the whole test, so after one eject there is exactly one,
    // and the last check expects both in eject order.
    EXPECT_EQ(releasedLeases(fake), std::vector<std::string>{originalLease.lease.text()});
    ASSERT_EQ(manager.storageGuardLeases().size(), 1u);
    EXPECT_EQ(manager.storageGuardLeases().at(copy.key()), copyOfLease);
    EXPECT_TRUE(copies.marks.contains(kCopyPath)) << "the copy keeps its in-use mark";
    EXPECT_FALSE(copies.marks.contains(kOriginalPath));

    QCoro::waitFor(manager.eject(copy, false));
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(manager.storageGuardLeases().empty());
    EXPECT_EQ(releasedLeases(fake), (std::vector<std::string>{originalLease.lease.text(), copyOfLease.lease.text()}));
}

// Every way a volume leaves the list takes only its own file's volume.
TEST(VolumeCopies, EveryRoadAwayTakesOneCopyOnly) {
    struct Road {
        const char* name;
        std::function<void(CopiesFixture&, const MountedVolume& leaving)> take;
    };
    const std::vector<Road> roads = {
        {"eject", [](CopiesFixture& c, const MountedVolume& v) { QCoro::waitFor(c.fixture.manager->eject(v, false)); }},
        {"eject of a list naming it",
         [](CopiesFixture& c, const MountedVolume& v) {
             const auto failures = QCoro::waitFor(c.fixture.manager->ejectAll(std::vector<MountedVolume>{v}, false));
             EXPECT_TRUE(failures.empty());
         }},
        {"unmounted outside the app",
         [](CopiesFixture& c, const MountedVolume& v) {
             c.fixture.manager->handleExternalUnmount(v.mountPoint);
             // The list may shrink only after the call has returned, hence the pumping.
             // ASSERT_TRUE returns from this lambda only; the test body goes on to its own checks.
             ASSERT_TRUE(pumpUntil([&] { return c.fixture.manager->volumes().size() == 1; }));
         }},
        {"gone at a poll",
         [](CopiesFixture& c, const MountedVolume& v) {
             // The mount point is captured by value, as the handler stays in the fake after this
             // lambda returns. Only the leaving path reads as unmounted; the other copy's still
             // counts as mounted.
             c.fixture.fake.isMountPoint.setDefault([gone = v.mountPoint](std::string path) { return path != gone; });
             QCoro::waitFor(c.fixture.manager->pollMountedVolumes());
             ASSERT_TRUE(pumpUntil([&] { return c.fixture.manager->volumes().size() == 1; }));
         }},
    };
    for (const Road& road : roads) {
        // Four roads times two copies make eight runs, each on a new fixture. Both list positions
        // get their turn, so code that simply took the first entry with the shared id would fail.
        for (const char* leaving : {kOriginalPath, kCopyPath}) {
            SCOPED_TRACE(std::string(road.name) + ", " + leaving);
            CopiesFixture copies;
            copies.listBoth();
            VolumeManager& manager = *copies.fixture.manager;
            const MountedVolume gone = copies.listed(leaving);
            const MountedVolume stays = copies.listed(leaving == kOriginalPath ? kCopyPath : kOriginalPath);
            const StorageGuardMountLease goneLease = manager.storageGuardLeases().at(gone.key());
            const StorageGuardMountLease staysLease = manager.storageGuardLeases().at(stays.key());

            road.take(copies, gone);
            // The volume can leave the list before its lease does, so the test waits for the lease
            // map to shrink before it compares anything.
            ASSERT_TRUE(pumpUntil([&] { return manager.storageGuardLeases().size() == 1; }));
            EXPECT_EQ(manager.volumes(), std::vector<MountedVolume>{stays});
            EXPECT_EQ(manager.storageGuardLeases().at(stays.key()), staysLease);
            EXPECT_EQ(releasedLeases(copies.fixture.fake), std::vector<std::string>{goneLease.lease.text()});
        }
    }
}

TEST(VolumeCopies, EjectingEverythingEjectsEachCopyOnce) {
    CopiesFixture copies;
    copies.listBoth();
    VolumeManager& manager = *copies.fixture.manager;
    // std::nullopt stands for every listed volume.
    const auto failures = QCoro::waitFor(manager.ejectAll(std::nullopt, false));
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(manager.volumes().empty());
    EXPECT_TRUE(manager.storageGuardLeases().empty());
    std::vector<std::string> unmounted;
    for (const testing::FakeCall& call : copies.fixture.fake.calls()) {
        if (call.member == "unmountAndEject") unmounted.push_back(call.arguments.at(0));
    }
    EXPECT_EQ(unmounted.size(), 2u);
    EXPECT_NE(unmounted.front(), unmounted.back()) << "each copy's mount point once";
    EXPECT_EQ(releasedLeases(copies.fixture.fake).size(), 2u);
}

// Restore records name the saved password by the identifier the copies
// share and the file by its path: each copy comes back as its own volume.
TEST(VolumeCopies, RestoreMountsEachCopyFromItsOwnRecord) {
    CopiesFixture copies;
    VolumeManager& manager = *copies.fixture.manager;
    auto& fake = copies.fixture.fake;
    std::vector<MountedStorageRestoreRecord> records;
    for (const char* path : {kOriginalPath, kCopyPath}) {
        MountedStorageRestoreRecord record;
        record.passwordIdentifier = copies.identifier;
        record.localPath = path;
        records.push_back(record);
    }
    fake.loadRestoreSnapshot.pushValue(records);
    fake.savedPassword.setDefaultValue(std::optional<std::string>("pw"));
    fake.guardReserve.pushValue(copyLease(100));
    fake.guardReserve.pushValue(copyLease(200));

    QCoro::waitFor(manager.restoreOnLaunch());
    ASSERT_EQ(manager.volumes().size(), 2u);
    EXPECT_EQ(copies.listed(kOriginalPath).id, copies.listed(kCopyPath).id);
    // Two entries prove that the second lease did not overwrite the first under the shared
    // identifier; which lease belongs to which copy is left unchecked here.
    EXPECT_EQ(manager.storageGuardLeases().size(), 2u);
    EXPECT_EQ(restoredRecordsWrittenBack(fake), "[]") << "nothing failed, nothing kept";
}

}  // namespace
}  // namespace tessarine
