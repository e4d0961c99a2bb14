/*
 * Runs the manager's real orphan removal on scripted answers and checks its effects through
 * recorded calls, the log and the returned failures. OrphanManager wires the manager to lambdas
 * that read its own tables, so a test fills the tables and then calls remove or start. A full run
 * asks for native recovery, goes through the attached images, then the module mounts, and then
 * sweeps cloud proxy files. Volumes that could not be removed come back as failures, and the
 * manager keeps their storage identities as busy. An uncertain native inventory stops the run
 * before the image pass.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "app/runtime/mount_texts.h"
#include "app/runtime/tool_output.h"
#include "base/errors/platform_error.h"
#include "platform/files/mount_root.h"
#include "platform/random/random_uuid.h"
#include "tests/app/volumes/volume_test_support.h"
#include "tests/support/empty_restore_records.h"
#include "tests/support/unpurged_keychain_records.h"

// The start-up removal of orphans over a scripted system: which images and
// module mounts go, which stay, what is logged and what is kept busy.

namespace tessarine {
namespace orphans_test {

using namespace std::chrono_literals;
using testing::FakeCall;
using testing::FakeSystem;
using testing::VolumeTestFolder;

// Image files are this user's but those of the test's foreign list.
class ForeignFiles final : public UnlistedFileSystem {
public:
    // Holds a reference, not a copy: paths a test adds to the set after construction count too,
    // and the set must outlive this object.
    explicit ForeignFiles(const std::set<std::string>& foreign) : foreign_(foreign) {}
    bool ownsImageFile(std::string path) override { return !foreign_.contains(path); }

private:
    const std::set<std::string>& foreign_;
};

// A manager whose orphan removal is the real one; the cloud-file work and the
// native recovery answer from the test's tables.
struct OrphanManager {
    // The lambdas capture this and read the tables at call time, so tests can fill the tables
    // after construction, but the object must stay where it was built. adjust runs before the
    // manager exists, so its scripts are in place when the manager is constructed.
    explicit OrphanManager(std::function<void(FakeSystem&)> adjust = nullptr) {
        VolumeManager::Environment environment;
        environment.clock = &fake.clock;
        fake.cloudFiles.readCloudProxyFile = [this](std::string path) -> std::optional<Uuid> {
            auto found = proxies.find(path);
            return found == proxies.end() ? std::nullopt : std::optional<Uuid>(found->second);
        };
        fake.cloudFiles.removeStaleCloudProxyFiles = [this](std::set<std::string> keeping) {
            swept.push_back(keeping);
            return sweptMountIDs;
        };
        // One identity answers for any locator; it stays empty unless the test sets it.
        fake.cloudFiles.cloudStorageIdentifier = [this](CloudObjectLocator) { return cloudIdentity; };
        fake.cloudFiles.removeCloudProxyFile = [this](std::string path) { fake.record("removeProxy", path); };
        environment.neighbours = fake.neighbours();
        // These replacements have to follow the assignment of the fake neighbours, which would
        // overwrite them. The live steps are what makes remove run the real code.
        environment.neighbours.managerSteps = std::make_shared<LiveManagerSteps>();
        environment.neighbours.fileSystem = std::make_shared<ForeignFiles>(foreign);
        // Wraps the records already installed, then takes their place; the descriptor lookup goes
        // to the table, keyed by the text of the ID.
        auto keychain = std::make_shared<testing::UnpurgedKeychainRecords>(environment.neighbours.keychainRecords);
        keychain->cloudMountDescriptor = [this](Uuid id) -> std::optional<CloudMountDescriptor> {
            auto found = descriptors.find(id.text());
            return found == descriptors.end() ? std::nullopt : std::optional<CloudMountDescriptor>(found->second);
        };
        environment.neighbours.keychainRecords = keychain;
        environment.neighbours.restoreRecords = std::make_shared<testing::EmptyRestoreRecords>();
        if (adjust) adjust(fake);
        environment.defaults.emplace(std::filesystem::path(folder.path()) / "defaults.json");
        manager = std::make_unique<VolumeManager>(
            fake.system(), [](const ImportantNotificationEvent&) {}, std::move(environment));
    }

    std::vector<VolumeEjectFailure> remove() { return QCoro::waitFor(manager->removeOrphanedVolumes()); }
    std::string log() const { return manager->log().toStdString(); }
    // The bracket that closes the time stands before the text, so a match has to begin an entry;
    // the end is left open, so a prefix is enough.
    bool logged(const std::string& line) const { return log().find("] " + line) != std::string::npos; }
    std::vector<FakeCall> callsOf(const std::string& member) const {
        std::vector<FakeCall> found;
        for (const FakeCall& call : fake.calls())
            if (call.member == member) found.push_back(call);
        return found;
    }
    std::string root() const { return mountRoot(manager->defaults().stringValue("MountRoot")); }

    FakeSystem fake;
    VolumeTestFolder folder;
    std::set<std::string> foreign;
    std::map<std::string, Uuid> proxies;
    std::map<std::string, CloudMountDescriptor> descriptors;
    std::vector<std::set<std::string>> swept;
    std::vector<Uuid> sweptMountIDs;
    std::optional<Uuid> cloudIdentity;
    // Declared last and so destroyed first, while the fake, the folder and the tables its lambdas
    // read still exist.
    std::unique_ptr<VolumeManager> manager;
};

AttachedImage image(std::optional<std::string> path, std::optional<std::string> device,
                    std::optional<std::string> mountPoint, bool readOnly = false) {
    return {std::move(path), std::move(device), std::move(mountPoint), readOnly};
}

ExistingFSKitMount tableEntry(const std::string& source, const std::string& point, bool readOnly = false) {
    return {source, point, readOnly};
}

bool hasCall(const std::vector<FakeCall>& calls, const std::vector<std::string>& arguments) {
    for (const FakeCall& call : calls)
        if (call.arguments == arguments) return true;
    return false;
}

TEST(OrphanRemoval, RemovesWhatAnEarlierProcessLeftAndKeepsTheRest) {
    OrphanManager orphans;
    FakeSystem& fake = orphans.fake;
    const std::string root = orphans.root();
    const Uuid proxyID = randomUuid(), liveProxyID = randomUuid(), sweptID = randomUuid();
    const Uuid busyIdentity = randomUuid(), ejectIdentity = randomUuid(), cloudIdentity = randomUuid();
    // Two proxies have a readable mount ID. The listed x.TVMPROXY and q.tvmproxy have none here,
    // so they cannot be tied to a mount and stay attached.
    orphans.proxies = {{"/s/p.tvmproxy", proxyID}, {"/s/live.tvmproxy", liveProxyID}};
    CloudMountDescriptor descriptor;
    descriptor.mountID = liveProxyID;
    descriptor.locator = {CloudProviderKind::dropbox, "account", "file", "Doc.tvc", 10};
    orphans.descriptors = {{liveProxyID.text(), descriptor}};
    orphans.cloudIdentity = cloudIdentity;
    orphans.sweptMountIDs = {sweptID};
    orphans.foreign = {"/s/foreign.tvc"};
    orphans.manager->setNativeRecoverySourcePaths({"/s/native.tvc"});
    orphans.manager->setActiveCloudProxyPaths({"/s/active.tvmproxy"});
    // A storage the running process holds is never touched.
    orphans.manager->appendVolume(testing::mountedVolume("held", "/s/held.tvc", "/m/held"));

    // Fourteen images for the separate decisions: no path, a native source, a storage with an
    // upper-case suffix, storages with a mount point but no device, a foreign owner, a held
    // storage, and proxies with and without an ID. Four of them end in a detach call.
    const std::vector<AttachedImage> listed = {
        image(std::nullopt, "/dev/loop0", std::nullopt),     image("/s/native.tvc", "/dev/loop1", std::nullopt),
        image("/s/A.TVC", "/dev/loop2", std::nullopt, true), image("/s/b.tva", std::nullopt, "/m/b"),
        image("/s/c.tvc", "/dev/loop3", std::nullopt),       image("/s/e.tvc", std::nullopt, "/m/e"),
        image("/s/other.img", "/dev/loop4", std::nullopt),   image("/s/x.TVMPROXY", "/dev/loop5", std::nullopt),
        image("/s/p.tvmproxy", "/dev/loop6", std::nullopt),  image("/s/q.tvmproxy", "/dev/loop7", std::nullopt),
        image("/s/live.tvmproxy", "/dev/loop8", "/m/cloud"), image("/s/foreign.tvc", "/dev/loop9", std::nullopt),
        image("/s/held.tvc", "/dev/loop10", "/m/held"),      image("/s/gone.tvc", "/dev/loop11", "/m/gone"),
    };
    // Each image is listed again right before its eject; the proxy sweep
    // after the mount table sees only the one whose detach failed.
    bool imagePassDone = false;
    fake.attachedImages.setDefault([&] {
        return imagePassDone ? std::vector<AttachedImage>{image("/s/c.tvc", "/dev/loop3", std::nullopt)} : listed;
    });
    // /s/gone.tvc names a mount point that is no longer one, so it goes the way of an unmounted
    // image and is detached by its device instead of ejected.
    fake.isMountPoint.setDefault([](std::string path) { return path != "/m/gone"; });
    // Two files have an identity; for other paths the lookup fails like that of a missing file.
    fake.identifier.setDefault([&](std::string path) {
        if (path == "/s/busy.tvc") return busyIdentity;
        if (path == "/s/e.tvc") return ejectIdentity;
        throw PlatformError::posix(ENOENT);
    });
    fake.unmountAndEject.setDefault([](StorageURL point) {
        if (point.path() != "/m/b") throw PlatformError::posix(EBUSY);
    });
    // The path itself reads like a line of mount output. Cutting it at " on " would give the file
    // /srv/a.tvc and the point /x, and the checks below show that neither is touched.
    const std::string crafted = "/srv/a.tvc on /x (tessarine)";
    const std::string namespaceSource = "tessarine-cloud-volume://mount/" + randomUuid().text();
    const std::vector<ExistingFSKitMount> table = {
        tableEntry("/s/k.tvc", "/m/k", true),
        tableEntry("file:///s/u%20v.tvc", "/m/u"),
        tableEntry("tessarine-cloud://mount/abc", "/m/cloudlegacy"),
        tableEntry("/s/e.tvc", "/m/e"),
        tableEntry("/s/held.tvc", "/m/held"),
        tableEntry("/s/r.tvc", root + "/Tessarine RAW " + randomUuid().text()),
        tableEntry(crafted, "/m/true"),
        tableEntry(namespaceSource, root + "/Tessarine Clouds/Dropbox", true),
        tableEntry(namespaceSource, root + "/Tessarine Clouds 2", true),
        tableEntry("/s/busy.tvc", "/m/busy")};
    // Asking for the mount table marks the end of the image pass, so the next image listing is the
    // short one that the proxy sweep sees.
    fake.listModuleMounts.setDefault([&] {
        imagePassDone = true;
        return table;
    });
    fake.detachImage.setDefault([](std::string device, bool, std::optional<FakeSystem::Duration>) {
        return device == "/dev/loop3" ? DiskToolAnswer{1, "hdiutil: couldn't detach: Resource busy"}
                                      : DiskToolAnswer{0, ""};
    });
    fake.unmountVolume.setDefault([](std::string point, bool) -> std::optional<UnmountFailure> {
        if (point == "/m/busy") return UnmountFailure{"umount: /m/busy: Device or resource busy"};
        return std::nullopt;
    });

    const std::vector<VolumeEjectFailure> failures = orphans.remove();

    // Detached: the storages and the readable proxy, 20 seconds each, nothing else.
    std::vector<std::vector<std::string>> detached;
    // Left attached are loop0 without a path, loop1 with its native source, loop4 with another
    // suffix, loop5 and loop7 without an ID, loop8, which is ejected by its mount point instead,
    // loop9 of another owner and loop10, still held. A.TVC on loop2 shows that an upper-case
    // suffix is matched too.
    for (const FakeCall& call : orphans.callsOf("detachImage")) detached.push_back(call.arguments);
    EXPECT_EQ(detached, (std::vector<std::vector<std::string>>{{"/dev/loop2", "false", "20s"},
                                                               {"/dev/loop3", "false", "20s"},
                                                               {"/dev/loop6", "false", "20s"},
                                                               {"/dev/loop11", "false", "20s"}}));
    EXPECT_EQ(orphans.callsOf("listModuleMounts").size(), 1u);
    // Unmounted: not the ejected, raw, held or cloud domain's points (a
    // sibling of the domain's folder is no part of it); the crafted source at
    // its true point.
    std::vector<std::vector<std::string>> unmounted;
    for (const FakeCall& call : orphans.callsOf("unmountVolume")) unmounted.push_back(call.arguments);
    EXPECT_EQ(unmounted, (std::vector<std::vector<std::string>>{{"/m/k", "false"},
                                                                {"/m/u", "false"},
                                                                {"/m/cloudlegacy", "false"},
                                                                {"/m/true", "false"},
                                                                {root + "/Tessarine Clouds 2", "false"},
                                                                {"/m/busy", "false"}}));
    // Ejected through the workspace: the two live mounts of storages and the live proxy.
    EXPECT_EQ(orphans.callsOf("unmountAndEject").size(), 3u);
    EXPECT_TRUE(orphans.logged("removed orphaned volume at /m/b"));
    EXPECT_FALSE(orphans.logged("removed orphaned volume at /m/e"));
    for (const char* point : {"/m/k", "/m/u", "/m/cloudlegacy", "/m/true"})
        EXPECT_TRUE(orphans.logged(std::string("removed orphaned FSKit mount at ") + point)) << point;
    EXPECT_EQ(orphans.log().find("removed orphaned FSKit mount at /m/busy"), std::string::npos);
    // Skipped native source, logged once.
    size_t skips = 0;
    // The step moves the position past the hit, so the next find starts one character further on
    // and the loop ends when no hit is left.
    for (size_t at = 0; (at = orphans.log().find("legacy cleanup skipped source owned by a native lifecycle journal",
                                                 at)) != std::string::npos;
         ++at)
        ++skips;
    EXPECT_EQ(skips, 1u);

    // Marks: the detached storage (read-only), the unmounted storages' files;
    // never the crafted source's pieces.
    const std::vector<FakeCall> probes = orphans.callsOf("probe");
    for (const char* path : {"/s/A.TVC", "/s/gone.tvc", "/s/k.tvc", "/s/u v.tvc", "/srv/a.tvc on /x (tessarine)"})
        EXPECT_TRUE(hasCall(probes, {path})) << path;
    // A storage whose detach failed, one still held, a foreign file and a proxy get no mark, nor
    // do the two halves of the crafted source.
    for (const char* path : {"/srv/a.tvc", "/x", "/s/c.tvc", "/s/held.tvc", "/s/foreign.tvc", "/s/p.tvmproxy"})
        EXPECT_FALSE(hasCall(probes, {path})) << path;
    EXPECT_FALSE(hasCall(orphans.callsOf("removeEmptyDirectory"), {"/x"}));
    EXPECT_TRUE(hasCall(orphans.callsOf("removeEmptyDirectory"), {"/m/true"}));

    // The detached proxy's records go in order, then the swept one's.
    std::vector<std::string> cloudWork;
    for (const FakeCall& call : fake.calls()) {
        if (call.member == "removeCloudRegistration" || call.member == "discardToken" || call.member == "removeProxy")
            cloudWork.push_back(call.member + " " + call.arguments[0]);
    }
    EXPECT_EQ(cloudWork,
              (std::vector<std::string>{"removeCloudRegistration " + proxyID.text(), "discardToken " + proxyID.text(),
                                        "removeProxy /s/p.tvmproxy", "removeCloudRegistration " + sweptID.text(),
                                        "discardToken " + sweptID.text()}));
    ASSERT_EQ(orphans.swept.size(), 1u);
    // The sweep must spare the active paths set on the manager and the paths still listed as
    // attached. c.tvc is among them because its detach failed, although it is no proxy.
    EXPECT_EQ(orphans.swept[0], (std::set<std::string>{"/s/active.tvmproxy", "/s/c.tvc"}));

    // Failures in order: the image pass (detach, eject, cloud eject), then the mount table.
    ASSERT_EQ(failures.size(), 4u);
    // The failed detach has no mount point, so the device is what identifies it. The name keeps
    // its suffix here, while the mounted storages drop it, as in e and busy.
    EXPECT_EQ(failures[0].volume.name, "c.tvc");
    EXPECT_EQ(failures[0].volume.mountPoint, "");
    EXPECT_EQ(failures[0].volume.attachedDisk, std::optional<std::string>("/dev/loop3"));
    EXPECT_EQ(failures[0].reason, "hdiutil: couldn't detach: Resource busy");
    EXPECT_EQ(failures[1].volume.mountPoint, "/m/e");
    EXPECT_EQ(failures[1].volume.id, ejectIdentity);
    EXPECT_EQ(failures[1].volume.name, "e");
    EXPECT_NE(failures[1].reason.find(PlatformError::posix(EBUSY).description()), std::string::npos)
        << failures[1].reason;
    // The cloud failure is described from the descriptor, not from the proxy file, whose path
    // appears as the backing image. It is read-only although the image listing did not say so.
    EXPECT_EQ(failures[2].volume.name, mountVolumeName("Doc.tvc"));
    EXPECT_EQ(failures[2].volume.containerPath, "Dropbox: Doc.tvc");
    EXPECT_EQ(failures[2].volume.id, liveProxyID);
    EXPECT_EQ(failures[2].volume.backingImagePath, std::optional<std::string>("/s/live.tvmproxy"));
    EXPECT_EQ(failures[2].volume.cloudLocator, std::optional<CloudObjectLocator>(descriptor.locator));
    EXPECT_TRUE(failures[2].volume.readOnly);
    EXPECT_EQ(failures[3].volume.name, "busy");
    EXPECT_EQ(failures[3].volume.containerPath, "/s/busy.tvc");
    EXPECT_EQ(failures[3].volume.id, busyIdentity);
    EXPECT_TRUE(failures[3].volume.readOnly);
    EXPECT_FALSE(failures[3].volume.attachedDisk);
    EXPECT_EQ(failures[3].reason, "umount: /m/busy: Device or resource busy");

    const std::set<Uuid, UuidLess>& busy = orphans.manager->orphanedStorageIdentities();
    // The cloud entry is kept under the storage identity, not under the mount ID that its failure
    // carries. For c.tvc the fake knows no identity, so the failure's own ID is expected.
    EXPECT_EQ(busy, (std::set<Uuid, UuidLess>{failures[0].volume.id, ejectIdentity, cloudIdentity, busyIdentity}));
}

// Between the listing and an eject a device can be freed and attached to
// another file: the volumes of that file are left alone.
TEST(OrphanRemoval, ADeviceAttachedToAnotherFileMeanwhileIsLeftAlone) {
    OrphanManager orphans;
    // The first listing is used once; the default answers the later ones. By then loop1 belongs to
    // other.img and loop2 to c.tvc, mounted at the same point as before, so a check of device or
    // mount point without the path would hit the wrong volume.
    orphans.fake.attachedImages.pushValue(std::vector<AttachedImage>{image("/s/a.tvc", "/dev/loop1", std::nullopt),
                                                                     image("/s/b.tvc", "/dev/loop2", "/m/b")});
    orphans.fake.attachedImages.setDefaultValue(std::vector<AttachedImage>{
        image("/s/other.img", "/dev/loop1", "/m/other"), image("/s/c.tvc", "/dev/loop2", "/m/b")});
    orphans.fake.isMountPoint.setDefaultValue(true);

    EXPECT_TRUE(orphans.remove().empty());
    EXPECT_TRUE(orphans.callsOf("detachImage").empty());
    EXPECT_TRUE(orphans.callsOf("unmountAndEject").empty());
    EXPECT_TRUE(orphans.callsOf("probe").empty());
}

TEST(OrphanRemoval, AnUncertainNativeInventoryWithholdsEverything) {
    const Uuid nativeIdentity = randomUuid();
    int runs = 0;
    OrphanManager orphans([&](FakeSystem& fake) {
        fake.nativeSessions.recoverNativeSessions =
            [&](VolumeManager& manager) -> QCoro::Task<std::vector<VolumeEjectFailure>> {
            // True in the first run, false in the second, which lets one test compare a complete
            // run with a withheld one.
            manager.setNativeRecoveryInventoryValid(++runs == 1);
            MountedVolume volume = testing::mountedVolume("native", "/s/n.tvc", "/m/n");
            volume.nativePasswordIdentifier = nativeIdentity;
            co_return std::vector<VolumeEjectFailure>{{volume, "busy"}};
        };
    });
    // A complete run records the native failure's identity.
    ASSERT_EQ(orphans.remove().size(), 1u);
    // The password identifier, not the volume's own ID, is what gets recorded.
    EXPECT_EQ(orphans.manager->orphanedStorageIdentities(), (std::set<Uuid, UuidLess>{nativeIdentity}));

    orphans.fake.clearCalls();
    // A storage with a device and no mount point, which a complete run would detach; it has to
    // stay untouched now.
    orphans.fake.attachedImages.setDefaultValue(
        std::vector<AttachedImage>{image("/s/a.tvc", "/dev/loop1", std::nullopt)});
    const std::string before = orphans.log();
    const std::vector<VolumeEjectFailure> failures = orphans.remove();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].reason, "busy");
    EXPECT_TRUE(orphans.fake.calls().empty());
    EXPECT_TRUE(orphans.swept.size() == 1u) << "no proxy sweep while withheld";
    const std::string added = orphans.log().substr(before.size());
    EXPECT_NE(added.find("] legacy cleanup withheld: native ownership inventory is uncertain"), std::string::npos);
    // The search starts at 1 to pass over the line feed that separates the new entry from the text
    // before it; another one would mean a second line.
    EXPECT_EQ(added.find('\n', 1), std::string::npos) << added;
    // Withholding must not clear what the complete run recorded, or the busy storage would look
    // free.
    EXPECT_EQ(orphans.manager->orphanedStorageIdentities(), (std::set<Uuid, UuidLess>{nativeIdentity}));
}

TEST(OrphanRemoval, AFailedMountListingSkipsOnlyTheMountTable) {
    OrphanManager orphans;
    orphans.fake.listModuleMounts.setDefault(
        []() -> std::vector<ExistingFSKitMount> { throw PlatformError::posix(EIO); });
    orphans.sweptMountIDs = {randomUuid()};
    EXPECT_TRUE(orphans.remove().empty());
    EXPECT_EQ(orphans.callsOf("unmountVolume").size(), 0u);
    // The sweep and the record removal for the swept ID still run; the failure costs the mount
    // table pass alone.
    EXPECT_EQ(orphans.swept.size(), 1u);
    EXPECT_EQ(orphans.callsOf("removeCloudRegistration").size(), 1u);
    EXPECT_TRUE(orphans.manager->orphanedStorageIdentities().empty());
}

TEST(OrphanRemoval, StartUpLogsEveryBusyOrphanAndKeepsTheProviderDomains) {
    OrphanManager orphans;
    orphans.fake.listModuleMounts.setDefault(
        [] { return std::vector<ExistingFSKitMount>{tableEntry("/s/X.tvc", "/m/X")}; });
    orphans.fake.unmountVolume.setDefaultValue(
        std::optional<UnmountFailure>(UnmountFailure{"umount: /m/X: Device or resource busy"}));
    // Goes through start, not remove, so the logging of busy orphans and the decision on the
    // domains run as well.
    orphans.manager->start(true);
    QCoro::waitFor(orphans.manager->awaitStartupCleanup());
    // X is the file name without its suffix, and the reason is the unmount text as it came.
    EXPECT_TRUE(orphans.logged("orphaned volume X remains busy: umount: /m/X: Device or resource busy"))
        << orphans.log();
    EXPECT_TRUE(orphans.logged("kept File Provider domains because a legacy or orphaned volume remains busy"));
    EXPECT_EQ(orphans.manager->orphanedStorageIdentities().size(), 1u);
}

}  // namespace orphans_test
}  // namespace tessarine
