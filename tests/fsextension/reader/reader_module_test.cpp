/*
 * Checks what the read-only edition refuses and with which error, by calling the module directly.
 * The first test sends a series of resources and options to one rig, and builds a second module
 * whose cloud lookup answers for any URL. The second test loads a registered storage through a
 * fresh module for each case and expects the refusal only at activation. Replies come back through
 * callbacks that the answer helper turns into results to check. The part that needs root and loop
 * devices closes the first test, because a skip there ends it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/interface/policy/storage_build_policy_error.h"
#include "platform/random/random_uuid.h"
#include "sector/tvc_key_file_capability.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/extension_access.h"
#include "tests/fsextension/module_rig.h"
#include "tests/support/loop_mount.h"
#include "tests/support/scoped_platform_override.h"

namespace fsextension_test {
namespace {

using Policy = tessarine::StorageBuildPolicyError;

// Wraps the policy error the way the module reports it, so that tests can compare whole errors.
FSError policyError(Policy::Kind kind) { return FSError::bridging(Policy(kind)); }

// A read-only loop device over a small file, detached when it goes.
class ReadOnlyLoop {
public:
    // A failure at any step leaves device_ empty, which the test checks before using the loop.
    ReadOnlyLoop() {
        char pattern[] = "/tmp/tessarine-readerloop-XXXXXX";
        int fd = mkstemp(pattern);
        image_ = pattern;
        if (fd < 0 || ftruncate(fd, 1 << 20) != 0) return;
        ::close(fd);
        std::string out;
        // With --show, losetup prints the device it picked, followed by a newline that is stripped
        // below; -r makes the device read-only.
        if (tessarine::testing::runProgram({"losetup", "-r", "-f", "--show", image_}, &out) != 0) return;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        device_ = out;
    }
    ~ReadOnlyLoop() {
        // The device is detached before its image is unlinked; both names are passed so that the
        // loop is matched with the file it serves.
        tessarine::testing::detachLoopServing(device_, image_);
        unlink(image_.c_str());
    }
    const std::string& device() const { return device_; }

private:
    std::string image_, device_;
};

// Every refusal of the reader edition, each before anything is claimed or opened.
TEST(ReaderModule, RefusalsOfTheReaderEdition) {
    ModuleRig rig;
    const std::string url = "tessarine-cloud-volume://mount/" + tessarine::randomUuid().text();
    TessarineFileSystemAccess::drain(*rig.fs);
    session_test::FilledStorage storage(session_test::Kind::fat);
    // One resource object serves the refused load, the view and the accepted load, so only the
    // options and the edition differ.
    auto path = std::make_shared<PathURLResource>(storage.path(), true);

    // Asked for read-write.
    auto readWrite = rig.load(path, {"-o", "rw"});
    ASSERT_FALSE(readWrite.ok());
    EXPECT_EQ(readWrite.error(), policyError(Policy::Kind::readOnlyEdition));

    // A path is never writable here: the volume serves read-only.
    auto view = rig.fs->resourceView(path, true);
    EXPECT_FALSE(std::get<tessarine::fsextension::PathView>(view).writable);
    // The same path loads without the rw option, which shows that the option and not the storage
    // caused the refusal above.
    ASSERT_TRUE(rig.load(path).ok());
    EXPECT_TRUE(TessarineFileSystemAccess::storageVolume(*rig.fs)->isReadOnly());
    ASSERT_TRUE(rig.unload().ok());

    // Generic URLs: classification refuses them, and a cloud namespace is
    // not recognised by a probe and refused by a load.
    auto generic = std::make_shared<GenericURLResource>("tessarine-cloud://mount/x");
    auto genericLoad = rig.load(generic);
    ASSERT_FALSE(genericLoad.ok());
    EXPECT_EQ(genericLoad.error(), policyError(Policy::Kind::networkStorageUnavailable));
    // For this URL the probe fails with an error too, whereas the cloud volume below gets a
    // successful probe that answers notRecognized.
    auto genericProbe = rig.probe(generic);
    ASSERT_FALSE(genericProbe.ok());
    EXPECT_EQ(genericProbe.error(), policyError(Policy::Kind::networkStorageUnavailable));

    FileSystemServices services;
    services.registry = rig.registry;
    // Answers with a descriptor for any URL, so no record has to be stored and the refusal cannot
    // be put down to a failed lookup.
    services.cloudNamespace = [](const std::string&) {
        return tessarine::CloudNamespaceDescriptor{1, tessarine::Uuid{}, tessarine::CloudProviderKind::googleDrive,
                                                   "account", "Drive"};
    };
    auto cloudModule = std::make_shared<TessarineFileSystem>(std::move(services));
    auto cloud = std::make_shared<GenericURLResource>(url);
    auto probed = answer<ProbeResult>([&](Reply<ProbeResult> r) { cloudModule->probeResource(cloud, r); });
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(probed.value().kind, ProbeResult::Kind::notRecognized);
    auto loaded = answer<VolumeRef>([&](Reply<VolumeRef> r) { cloudModule->loadResource(cloud, {}, r); });
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), policyError(Policy::Kind::networkStorageUnavailable));

    // A read-write hand-over is refused before any claim.
    const std::string tvc = std::filesystem::path(storage.path()).parent_path() / "reader-handed.tvc";
    // The hand-over gets a file of its own beside the storage, so its registration cannot match
    // the storage loaded earlier.
    std::filesystem::copy_file(storage.path(), tvc, std::filesystem::copy_options::overwrite_existing);
    int fd = ::open(tvc.c_str(), O_RDONLY | O_CLOEXEC);
    // The registration is filed under the identity of the open file rather than its path, so the
    // descriptor can be closed before the load.
    auto identity = tessarine::SectorProbeSourceIdentity::fromDescriptor(fd);
    ::close(fd);
    tessarine::SectorProbeRegistration registration;
    registration.requestID = tessarine::randomUuid();
    registration.identifier = identity.identifier;
    // The one field that makes this hand-over unacceptable here: it asks for write access.
    registration.readOnly = false;
    rig.registry->sectorRegistrations[identity.sourceKey()] = registration;
    auto handOver = rig.load(std::make_shared<PathURLResource>(tvc, false), {"-f"});
    ASSERT_FALSE(handOver.ok());
    EXPECT_EQ(handOver.error(), policyError(Policy::Kind::readOnlyEdition));
    // No load was handed over and no security-scoped access is left open, so the refusal came
    // before either.
    EXPECT_TRUE(rig.handedOverLoads.empty());
    EXPECT_EQ(securityScopedAccessCount(), 0);
    unlink(tvc.c_str());

    // A block device without a binding is an unverified stream.
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "needs root and loop devices";
    ReadOnlyLoop loop;
    ASSERT_FALSE(loop.device().empty());
    int device = ::open(loop.device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    auto block = tessarine::fskit::LinuxBlockDeviceResource::open(loop.device(), device, false);
    ASSERT_TRUE(block.ok());
    auto blockLoad = rig.load(block.value());
    ASSERT_FALSE(blockLoad.ok());
    // No registration was planted for the device, so nothing vouches for its contents.
    EXPECT_EQ(blockLoad.error(), policyError(Policy::Kind::unverifiedStream));
    // Its name was looked up as a hand-over first.
    EXPECT_TRUE(rig.registry->called("blockIdentity " + loop.device().substr(5)));
}

// The reader opens the storage only through the application's capability of
// that very file: another file at the path, or a capability of another file,
// is stale; a missing capability is the store's error.
TEST(ReaderModule, ReaderFileSourceIdentity) {
    session_test::FilledStorage storage(session_test::Kind::exfat);
    const std::string path = storage.path();
    const std::string copy = path + ".copy";
    // Same bytes, but a different file: it shows that a capability is tied to the file and not to
    // its contents.
    std::filesystem::copy_file(path, copy);
    // Each case acts at two moments: plant runs before the load, change between the load and the
    // activation.
    struct Case {
        const char* label;
        std::function<void(FakeRegistryPort&, const std::string& id)> plant;
        std::function<void()> change;
        FSError expected;
    };
    const std::string keychainDomain(kKeychainErrorDomain);
    std::vector<Case> cases;
    cases.push_back(
        {"no capability", [](FakeRegistryPort&, const std::string&) {}, [] {}, FSError{keychainDomain, -25300, ""}});
    cases.push_back({"capability of a copy",
                     [&](FakeRegistryPort& r, const std::string& id) {
                         r.readerFileSources[id] =
                             tessarine::TVCKeyFileCapability::fromSelectedPath(copy).transferData();
                     },
                     [] {}, FSError::posix(ESTALE)});
    cases.push_back({"storage replaced at its path",
                     [&](FakeRegistryPort& r, const std::string& id) {
                         r.readerFileSources[id] =
                             tessarine::TVCKeyFileCapability::fromSelectedPath(path).transferData();
                     },
                     [&] {
                         // Renaming a copy over the path leaves equal bytes at the same name but
                         // in another file, while the capability planted earlier still stands for
                         // the first one. This case comes last because it replaces the storage the
                         // others use.
                         const std::string other = path + ".other";
                         std::filesystem::copy_file(path, other);
                         ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
                     },
                     FSError::posix(ESTALE)});
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto registry = std::make_shared<FakeRegistryPort>();
        // Computed afresh on each pass and before change runs, so the registration belongs to the
        // file that is loaded.
        const std::string id = identifierOfFile(path).text();
        registry->registrations[id] = {"Vault", "pw", std::nullopt, std::nullopt};
        c.plant(*registry, id);
        FileSystemServices services;
        services.registry = registry;
        auto fs = std::make_shared<TessarineFileSystem>(std::move(services));
        auto loaded = answer<VolumeRef>(
            [&](Reply<VolumeRef> r) { fs->loadResource(std::make_shared<PathURLResource>(path, false), {}, r); });
        // Loading succeeds even with a missing or wrong capability; the source is judged when the
        // volume is activated.
        ASSERT_TRUE(loaded.ok());
        c.change();
        auto activated = answer<ItemRef>([&](Reply<ItemRef> r) { loaded.value()->activate({}, r); });
        ASSERT_FALSE(activated.ok());
        // Only domain and code are compared, so the message text may differ.
        EXPECT_EQ(activated.error().domain, c.expected.domain);
        EXPECT_EQ(activated.error().code, c.expected.code);
        // Nothing was spent: the registration stays for another attempt.
        EXPECT_EQ(registry->registrations.count(id), 1u);
        // Unloads after the failed activation too, before the next case starts with a new module.
        answerVoid([&](Reply<> r) { fs->unloadResource(nullptr, {}, r); });
    }
    unlink(copy.c_str());
}

}  // namespace
}  // namespace fsextension_test
