// Cloud provider removal and legacy cloud mounts over a FakeSystem whose
// mount tools answer from a small table of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>

#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "tests/app/volumes/local_mount_route_fixture.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/memory_keychain_items.h"
#include "tests/support/scoped_keychain_value.h"

namespace tessarine {
namespace {

using testing::FakeManager;
using testing::logLines;

// Well-formed UUIDs that differ in their first digit. Mount sources and keychain accounts are
// built from the same text, which is how a record is tied to its mount.
const std::string kNamespaceA = "11111111-2222-4333-8444-555555555555";
const std::string kNamespaceB = "21111111-2222-4333-8444-555555555555";
const std::string kObjectA = "31111111-2222-4333-8444-555555555555";
const std::string kObjectB = "41111111-2222-4333-8444-555555555555";

// The span borrows the text's memory, so it must be used up before the text goes; a temporary
// string lasts until the end of the calling statement.
std::span<const uint8_t> cloudBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A listing of the module mounts and an unmount that takes mounts out of it;
// mount points in `busy` refuse.
struct LegacyMountTable {
    std::vector<std::pair<std::string, std::string>> mounts;  // source, mount point
    std::vector<std::string> busy;
    // Makes the listing throw; unmounting is not affected.
    bool unreadable = false;

    // The handlers hold `this`, so the table must stay where it is while the manager uses the
    // fake. They read the fields at call time, which lets a test clear `mounts` or set
    // `unreadable` after binding.
    void bind(testing::FakeSystem& fake) {
        fake.unmountVolume.setDefault([this](std::string point, bool) -> std::optional<UnmountFailure> {
            // A refusal is returned as a value, not thrown, and the mount stays listed.
            if (std::find(busy.begin(), busy.end(), point) != busy.end())
                return UnmountFailure{"umount: " + point + ": Device or resource busy"};
            // The point must match exactly. Unmounting a point that is not listed changes nothing
            // and still reports success.
            std::erase_if(mounts, [&](const auto& mount) { return mount.second == point; });
            return std::nullopt;
        });
        fake.listModuleMounts.setDefault([this] {
            if (unreadable) throw std::runtime_error("table unreadable");
            std::vector<ExistingFSKitMount> listed;
            for (const auto& [source, point] : mounts) listed.push_back({source, point, false});
            return listed;
        });
        fake.removeEmptyDirectory.setDefaultValue(true);
    }
};

// The locator carries the provider and account that a removal goes by. File id and name derive
// from the account: "a" gives "f-a" and "Cloud a", so volumes of two providers can share all but
// provider and mount point.
MountedVolume providerVolume(CloudProviderKind provider, const std::string& account, const std::string& point) {
    MountedVolume volume = testing::mountedVolume("Cloud " + account, "Cloud/" + account, point);
    volume.cloudLocator = CloudObjectLocator{provider, account, "f-" + account, "Cloud " + account, 1};
    return volume;
}

// Blocks until the task has finished, so the log, records and mounts can be checked right after
// it.
bool runLegacyRemoval(QCoro::Task<bool> task) { return QCoro::waitFor(std::move(task)); }

TEST(CloudProviderRemoval, RefusedWhileMountingOrAlreadyUnderWayOtherwiseMarked) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    // The first key starts with the provider's prefix; the second merely contains the same text
    // inside a local path.
    manager.beginMounting("cloud:dropbox:acct:file-1", "Vault");
    manager.beginMounting("/srv/cloud:dropbox:x.tvc", "Local");

    try {
        manager.beginCloudProviderRemoval(CloudProviderKind::dropbox);
        ADD_FAILURE() << "no refusal";
    } catch (const MountError& error) {
        // The refusal names the provider, not the volume "Vault" that is being mounted.
        EXPECT_EQ(error.description(), MountError::mountInProgress("Dropbox").description());
    }
    // A refused start leaves no mark behind, so there is nothing to end.
    EXPECT_TRUE(manager.cloudProvidersBeingRemoved().empty());

    // Another provider's mount, or a local path that merely holds the text, does not block.
    manager.beginCloudProviderRemoval(CloudProviderKind::googleDrive);
    EXPECT_EQ(manager.cloudProvidersBeingRemoved(), std::set<CloudProviderKind>{CloudProviderKind::googleDrive});
    // A second start for the same provider is refused with a different error from the one for a
    // running mount.
    try {
        manager.beginCloudProviderRemoval(CloudProviderKind::googleDrive);
        ADD_FAILURE() << "no refusal";
    } catch (const MountError& error) {
        EXPECT_EQ(error.description(), MountError::cloudAccountChanging(CloudProviderKind::googleDrive).description());
    }
    manager.endCloudProviderRemoval(CloudProviderKind::googleDrive);
    EXPECT_TRUE(manager.cloudProvidersBeingRemoved().empty());

    // Only the cloud mounting ends here. The local one with the look-alike path is still under
    // way, so the success below shows that it never blocked Dropbox.
    manager.endMounting("cloud:dropbox:acct:file-1");
    manager.beginCloudProviderRemoval(CloudProviderKind::dropbox);
    EXPECT_TRUE(manager.cloudProvidersBeingRemoved().contains(CloudProviderKind::dropbox));
}

TEST(CloudProviderRemoval, EjectsThatProvidersStoragesOfEveryAccount) {
    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    const MountedVolume first = providerVolume(CloudProviderKind::box, "a", "/media/u/A");
    const MountedVolume second = providerVolume(CloudProviderKind::box, "b", "/media/u/B");
    const MountedVolume other = providerVolume(CloudProviderKind::dropbox, "a", "/media/u/C");
    const MountedVolume local = testing::mountedVolume("L", "/srv/l.tvc", "/media/u/L");
    // The Dropbox volume sits between the two Box volumes and shares account "a" with the first,
    // so selection by account or by position would show in the list that is left.
    for (const MountedVolume& volume : {first, other, second, local}) manager.appendVolume(volume);
    // The second one is busy.
    fixture.fake.unmountAndEject.setDefault([](StorageURL point) {
        // The error must come back as an entry in the returned failures, not as an exception out
        // of the task.
        if (point.path() == "/media/u/B") throw PlatformError::posix(EBUSY);
    });

    auto ejecting = manager.ejectCloudProviderVolumes(CloudProviderKind::box, false);
    const std::vector<VolumeEjectFailure> failures = QCoro::waitFor(std::move(ejecting));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].volume, second);
    std::vector<std::string> left;
    for (const MountedVolume& volume : manager.volumes()) left.push_back(volume.mountPoint);
    // The ejected volume is gone, the busy one stays recorded because it is still mounted, and the
    // rest keep their order.
    EXPECT_EQ(left, (std::vector<std::string>{"/media/u/C", "/media/u/B", "/media/u/L"}));

    // A provider without volumes gives an empty failure list.
    auto none = manager.ejectCloudProviderVolumes(CloudProviderKind::yandexDisk, true);
    EXPECT_TRUE(QCoro::waitFor(std::move(none)).empty());
}

TEST(LegacyCloudMounts, StartUpRemovesEveryLegacyMountAndItsRecords) {
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain(items);
    // "stale" is no UUID and belongs to no mount, so its deletion below shows that the whole
    // service is cleared, not just the records of the mounts found.
    for (const std::string& id : {kNamespaceA, std::string("stale")})
        items->write(kCloudVolumeService, id, cloudBytes("{}"));

    FakeManager fixture;
    testing::FakeSystem& fake = fixture.fake;
    VolumeManager& manager = *fixture.manager;
    LegacyMountTable table;
    // The first and third sources carry a scheme and a valid id and are to be removed. The second
    // has the scheme but an id that does not parse, and the fourth is an ordinary storage.
    table.mounts = {{"tessarine-cloud-volume://mount/" + kNamespaceA, "/media/u/Google Drive"},
                    {"tessarine-cloud-volume://mount/not-a-uuid", "/media/u/Odd"},
                    {"tessarine-cloud://mount/" + kObjectA, "/media/u/Cloud Vault"},
                    {"/srv/a.tvc", "/media/u/a"}};
    table.bind(fake);
    // A recorded volume at the legacy mount point goes with it, whatever its id.
    manager.appendVolume(testing::mountedVolume("Old", "Google Drive", "/media/u/Google Drive"));
    // This volume must outlive both removals, as its mount is not a legacy one.
    manager.appendVolume(testing::mountedVolume("a", "/srv/a.tvc", "/media/u/a"));

    // nullopt asks for the mounts of every provider. The namespace mounts go first, and the log
    // below is in that order.
    EXPECT_TRUE(runLegacyRemoval(manager.removeLegacyCloudNamespaceMounts(std::nullopt)));
    EXPECT_TRUE(runLegacyRemoval(manager.removeLegacyCloudObjectMounts(std::nullopt)));

    EXPECT_EQ(logLines(manager.log().toStdString()),
              (std::vector<std::string>{"removed legacy cloud namespace mount at /media/u/Google Drive",
                                        "removed legacy cloud object mount at /media/u/Cloud Vault"}));
    ASSERT_EQ(table.mounts.size(), 2u);  // the malformed line and the storage stay
    ASSERT_EQ(manager.volumes().size(), 1u);
    EXPECT_EQ(manager.volumes()[0].mountPoint, "/media/u/a");
    EXPECT_EQ(items->count(kCloudVolumeService), 0);

    // Keeps the clean-up calls in the order they were made and drops the others, so further calls
    // to the fake do not upset the comparison.
    std::vector<std::string> afterUnmount;
    for (const testing::FakeCall& call : fake.calls()) {
        if (call.member == "removeEmptyDirectory" || call.member == "removeCloudRegistration" ||
            call.member == "discardToken")
            afterUnmount.push_back(call.member + " " + call.arguments[0]);
    }
    // Both mount points lose their empty directory. The object mount alone also has a registration
    // and a token under its id, and they go after its directory.
    EXPECT_EQ(afterUnmount,
              (std::vector<std::string>{"removeEmptyDirectory /media/u/Google Drive",
                                        "removeEmptyDirectory /media/u/Cloud Vault",
                                        "removeCloudRegistration " + kObjectA, "discardToken " + kObjectA}));
    for (const testing::FakeCall& call : fake.calls()) {
        if (call.member == "unmountVolume") {
            // The last argument is the force flag.
            EXPECT_EQ(call.arguments.back(), "false") << "a legacy mount is never forced out";
        }
    }

    // Nothing left: both true, and the cloud-volume records still all go.
    items->write(kCloudVolumeService, kNamespaceB, cloudBytes("{}"));
    // This also takes out the malformed entry, so the listing is truly empty.
    table.mounts.clear();
    EXPECT_TRUE(runLegacyRemoval(manager.removeLegacyCloudNamespaceMounts(std::nullopt)));
    EXPECT_TRUE(runLegacyRemoval(manager.removeLegacyCloudObjectMounts(std::nullopt)));
    // The record belongs to no mount, yet it goes: a removal for all providers that succeeds
    // clears the service even when it unmounted nothing.
    EXPECT_EQ(items->count(kCloudVolumeService), 0);
}

TEST(LegacyCloudMounts, ABusyMountOrAnUnreadableTableKeepsTheRecords) {
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain(items);
    items->write(kCloudVolumeService, kNamespaceA, cloudBytes("{}"));
    items->write(kCloudVolumeService, kNamespaceB, cloudBytes("{}"));

    FakeManager fixture;
    VolumeManager& manager = *fixture.manager;
    LegacyMountTable table;
    table.mounts = {{"tessarine-cloud-volume://mount/" + kNamespaceA, "/media/u/Dropbox"},
                    {"tessarine-cloud-volume://mount/" + kNamespaceB, "/media/u/Box"},
                    {"tessarine-cloud://mount/" + kObjectA, "/media/u/V"}};
    // One of the two namespace mounts refuses, and so does the only object mount.
    table.busy = {"/media/u/Dropbox", "/media/u/V"};
    table.bind(fixture.fake);

    // The result is false although Box was unmounted: one refusal is enough. Dropbox is listed
    // first, so the log line for Box shows that the loop goes on after a failure.
    EXPECT_FALSE(runLegacyRemoval(manager.removeLegacyCloudNamespaceMounts(std::nullopt)));
    EXPECT_FALSE(runLegacyRemoval(manager.removeLegacyCloudObjectMounts(std::nullopt)));
    EXPECT_EQ(logLines(manager.log().toStdString()),
              (std::vector<std::string>{
                  "legacy cloud namespace mount at /media/u/Dropbox could not be removed: umount: /media/u/Dropbox: "
                  "Device or resource busy",
                  "removed legacy cloud namespace mount at /media/u/Box",
                  "legacy cloud object mount at /media/u/V could not be removed: umount: /media/u/V: Device or "
                  "resource busy"}));
    // Only the removed mount's record went; no blanket deletion.
    EXPECT_EQ(items->accounts(kCloudVolumeService), std::vector<std::string>{kNamespaceA});
    // The object mount is still in place, so its registration must be left alone.
    EXPECT_EQ(fixture.fake.count("removeCloudRegistration"), 0u);

    // From here the listing itself fails, and both removals must report that as a failure, not as
    // "nothing to remove".
    table.unreadable = true;
    EXPECT_FALSE(runLegacyRemoval(manager.removeLegacyCloudNamespaceMounts(std::nullopt)));
    EXPECT_FALSE(runLegacyRemoval(manager.removeLegacyCloudObjectMounts(std::nullopt)));
    const std::vector<std::string> lines = logLines(manager.log().toStdString());
    // The log keeps the lines of the earlier calls, so the last two are compared.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"could not inspect legacy cloud mounts: table unreadable",
                                        "could not inspect legacy cloud object mounts: table unreadable"}));
    // A failed listing does not tell what is still mounted, so the record of the Dropbox mount has
    // to stay.
    EXPECT_EQ(items->count(kCloudVolumeService), 1);
}

TEST(LegacyCloudMounts, AProviderRemovalTakesOnlyThatProvidersMounts) {
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain(items);
    // A removal for all providers would delete this record, as the start-up test shows; a removal
    // for one provider must not.
    items->write(kCloudVolumeService, "unrelated", cloudBytes("{}"));

    FakeManager fixture;
    testing::FakeSystem& fake = fixture.fake;
    LegacyMountTable table;
    const std::string n1 = "51111111-2222-4333-8444-555555555555", n2 = "61111111-2222-4333-8444-555555555555",
                      n3 = "71111111-2222-4333-8444-555555555555";
    // n1 and n2 have no record, so the mount point's name decides: "Google Drive 2" is read as the
    // provider's name with a number, while "Google Drive2" lacks the space and does not count.
    // kObjectB has no record either and stays, its provider being unknown.
    table.mounts = {{"tessarine-cloud-volume://mount/" + n1, "/media/u/Google Drive 2"},
                    {"tessarine-cloud-volume://mount/" + n2, "/media/u/Google Drive2"},
                    {"tessarine-cloud-volume://mount/" + n3, "/media/u/Google Drive"},
                    {"tessarine-cloud://mount/" + kObjectA, "/media/u/Mine"},
                    {"tessarine-cloud://mount/" + kObjectB, "/media/u/Unknown"}};
    table.bind(fake);
    // n3's record names another provider, whatever its mount point says.
    fake.loadCloudNamespaceDescriptor.setDefault([&](Uuid id) -> std::optional<CloudNamespaceDescriptor> {
        // No value for n1 and n2 sends them to the check by name.
        if (id.text() != n3) return std::nullopt;
        return CloudNamespaceDescriptor{1, id, CloudProviderKind::dropbox, "acct", "Dropbox"};
    });
    fake.loadCloudMountDescriptor.setDefault([](Uuid id) -> std::optional<CloudMountDescriptor> {
        // Only kObjectA can be tied to Google Drive; its mount point, "Mine", says nothing about
        // the provider.
        if (id.text() != kObjectA) return std::nullopt;
        return CloudMountDescriptor{1, id, {CloudProviderKind::googleDrive, "acct", "f", "Mine", 1}, 0};
    });

    VolumeManager& manager = *fixture.manager;
    EXPECT_TRUE(runLegacyRemoval(manager.removeLegacyCloudNamespaceMounts(CloudProviderKind::googleDrive)));
    EXPECT_TRUE(runLegacyRemoval(manager.removeLegacyCloudObjectMounts(CloudProviderKind::googleDrive)));

    std::vector<std::string> left;
    for (const auto& mount : table.mounts) left.push_back(mount.second);
    // n3 stays although its mount point is named exactly like the provider: the Dropbox record
    // outranks the name.
    EXPECT_EQ(left, (std::vector<std::string>{"/media/u/Google Drive2", "/media/u/Google Drive", "/media/u/Unknown"}));
    // The removed namespace mount's record only; the others stay.
    EXPECT_EQ(items->accounts(kCloudVolumeService), std::vector<std::string>{"unrelated"});
    // Of the two object mounts, only the one that was removed loses its registration.
    EXPECT_EQ(fake.count("removeCloudRegistration"), 1u);
    // All three namespace mounts are looked up, even n2, whose name does not fit.
    EXPECT_EQ(fake.count("loadCloudNamespaceDescriptor"), 3u);
}

// Escaped fields keep a mount point that holds the separators in one piece:
// the unmount goes to exactly that point.
TEST(LegacyCloudMounts, AMountPointHoldingTheSeparatorsIsUnmountedWhereItIs) {
    FakeManager fixture;
    LegacyMountTable table;
    // Cut at " on " and " (", this text would yield /x, which is a mount of its own in the table.
    // Unmounting that one by mistake would take the wrong volume away.
    const std::string crafted = "/media/u/a on /x (tessarine)";
    table.mounts = {{"tessarine-cloud://mount/" + kObjectA, crafted}, {"/srv/b.tvc", "/x"}};
    table.bind(fixture.fake);
    EXPECT_TRUE(runLegacyRemoval(fixture.manager->removeLegacyCloudObjectMounts(std::nullopt)));
    // The entry that is left must be /x, which shows that the crafted point was passed on whole.
    ASSERT_EQ(table.mounts.size(), 1u);
    EXPECT_EQ(table.mounts[0].second, "/x");
    EXPECT_EQ(logLines(fixture.manager->log().toStdString()),
              std::vector<std::string>{"removed legacy cloud object mount at " + crafted});
}

TEST(LegacyCloudMounts, DescriptorsDecodeOnlyVersionOneRecordsOfThatID) {
    auto items = std::make_shared<MemoryKeychainItems>();
    ScopedKeychainValue keychain(items);
    const Uuid id = *Uuid::parse(kNamespaceA);
    const Uuid other = *Uuid::parse(kNamespaceB);
    // Account and display name are fixed, so a case differs from the good record just in the field
    // it is about.
    auto namespaceRecord = [](const std::string& version, const std::string& volumeID, const std::string& provider) {
        return "{\"version\":" + version + ",\"volumeID\":\"" + volumeID + "\",\"provider\":\"" + provider +
               "\",\"accountID\":\"acct\",\"displayName\":\"Google Drive\"}";
    };
    struct Case {
        std::string stored;
        bool decodes;
    };
    // After the good record come an unknown version, a volumeID other than the id it is stored
    // under, a provider that is not known, missing fields and text that is no JSON. They all have
    // to give no value, not an error.
    for (const Case& c : {Case{namespaceRecord("1", kNamespaceA, "googleDrive"), true},
                          Case{namespaceRecord("2", kNamespaceA, "googleDrive"), false},
                          Case{namespaceRecord("1", kNamespaceB, "googleDrive"), false},
                          Case{namespaceRecord("1", kNamespaceA, "icloud"), false}, Case{"{\"version\":1}", false},
                          Case{"not json", false}}) {
        // The record is stored under the same id in each round, so a volumeID of kNamespaceB
        // contradicts its own key.
        items->write(kCloudVolumeService, id.text(), cloudBytes(c.stored));
        std::optional<CloudNamespaceDescriptor> found;
        // The load runs off the main thread, and join() makes `found` ready to read. An exception
        // inside would end the whole program, so bad records have to come back as nullopt.
        std::thread([&] { found = loadCloudNamespaceDescriptor(id); }).join();
        EXPECT_EQ(found.has_value(), c.decodes) << c.stored;
        if (found) {
            EXPECT_EQ(*found,
                      (CloudNamespaceDescriptor{1, id, CloudProviderKind::googleDrive, "acct", "Google Drive"}));
        }
    }
    const std::string mountRecord = "{\"version\":1,\"mountID\":\"" + kNamespaceB +
                                    "\",\"createdAt\":5.5,\"locator\":{\"provider\":\"box\",\"accountID\":\"a\","
                                    "\"fileID\":\"f\",\"displayName\":\"V\",\"size\":9}}";
    // The same text goes under both ids, but the mountID inside is kNamespaceB. It is therefore
    // valid under `other` and misplaced under `id`.
    items->write(kCloudMountService, other.text(), cloudBytes(mountRecord));
    items->write(kCloudMountService, id.text(), cloudBytes(mountRecord));
    std::optional<CloudMountDescriptor> mine, misnamed;
    std::thread([&] {
        mine = loadCloudMountDescriptor(other);
        misnamed = loadCloudMountDescriptor(id);
    }).join();
    // createdAt keeps its fraction, 5.5, and the nested locator is read field by field, the size
    // of 9 included.
    EXPECT_EQ(mine, (CloudMountDescriptor{1, other, {CloudProviderKind::box, "a", "f", "V", 9}, 5.5}));
    // A record that names another mount is treated as absent.
    EXPECT_EQ(misnamed, std::nullopt);
}

}  // namespace
}  // namespace tessarine
