// Storages kept on the loopback Dropbox and Google Drive fakes, with the
// descriptor and credential in a keychain of the test's own, mounted through
// FUSE by their cloud mount URL and through a proxy file served as a disk:
// diff(1) compares the mounted tree with the source. A probe in another
// process leaves its blocks for the mount; a provider that drops answers
// mid-body, an object replaced on the server and a backing that cannot be
// made all end in the errors the kernel and the application are meant to see.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "cloudcore/records/cloud_proxy_files.h"
#include "engine/session/storage_session.h"
#include "platform/fskit/fs_error.h"
#include "platform/keychain/keychain_backend.h"
#include "tests/cloudcore/records/records_test_support.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/cloud/cloud_storage_drives.h"
#include "tests/fsextension/cloud/cloud_storage_services.h"
#include "tests/fsextension/cloud/mounted_cloud_namespace.h"
#include "tests/support/loop_mount.h"
#include "tests/support/private_runtime_directory.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using fsextension_test::CloudStorageDrive;
using fsextension_test::MountedCloudNamespace;
using testing::FakeDropbox;

constexpr uint64_t kCloudStorageBytes = 40u << 20;
const Uuid kStorageMountID = *Uuid::parse("0B1C2D3E-4F50-4A61-8B72-9C8DAEBFC0D1");

// Files of several sizes; the large one spans content windows.
std::map<std::string, std::vector<uint8_t>> cloudStorageTree(size_t largeBytes = 19 * 1048576 + 123) {
    return {{"/docs/a.bin", session_test::pattern(300 * 1024, 3)},
            {"/docs/deep/b.txt", session_test::pattern(17, 5)},
            {"/docs/deep/empty", {}},
            {"/large.bin", session_test::pattern(largeBytes, 9)},
            {"/top.txt", session_test::pattern(4096, 11)}};
}

std::string mountedFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tree as files below `root`.
void writeCloudStorageTree(const std::string& root, size_t largeBytes) {
    for (const auto& [file, bytes] : cloudStorageTree(largeBytes)) {
        std::filesystem::create_directories(std::filesystem::path(root + file).parent_path());
        std::ofstream out(root + file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}

// The tree as files below `root`, and as a container made by the engine.
std::string makeCloudStorage(const std::string& root, const std::string& container) {
    auto session = StorageSession::create(container, "pw", kCloudStorageBytes, nullptr, false, nullptr);
    std::set<std::string> folders;
    for (const auto& [file, bytes] : cloudStorageTree()) {
        for (auto slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
            const std::string folder = file.substr(0, slash);
            if (folders.insert(folder).second) session->createDirectory(folder);
        }
        session->writeFile(file, bytes);
    }
    session->close();
    writeCloudStorageTree(root, 19 * 1048576 + 123);
    return mountedFileText(container);
}

// The tree as files below `root` and as a storage made by the fixture tool:
// "archive", or a container of that volume format. Empty when the tool fails.
std::string makeFixtureStorage(const std::string& format, const std::string& root, const std::string& out,
                               std::string& failure) {
    // Past one content window, so that the large file crosses into the next.
    writeCloudStorageTree(root, 9 * 1048576 + 123);
    testing::ScopedEnvironment password("TVM_PASSWORD", "pw");
    const std::vector<std::string> arguments =
        format == "archive"
            ? std::vector<std::string>{TESSARINE_FIXTURE_EXE, "archive", "--from", root, out}
            : std::vector<std::string>{TESSARINE_FIXTURE_EXE, "container", "--fs", format, "--from", root, out};
    if (testing::runProgram(arguments, &failure) != 0) return {};
    return mountedFileText(out);
}

// The fake's content host serves the file's ranges; from `cutFrom` on it
// promises the range and drops the connection after ten bytes.
void serveRanges(FakeDropbox& fake, std::shared_ptr<const std::string> bytes, uint64_t cutFrom) {
    fake.content().respond([bytes, cutFrom](const testing::FakeHTTPRequest& request) {
        const auto range = request.header("Range");
        uint64_t first = 0, last = 0;
        if (!range || std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last) != 2 || first >= bytes->size())
            return std::optional<testing::FakeHTTPAnswer>(testing::FakeHTTPAnswer{416});
        last = std::min<uint64_t>(last, bytes->size() - 1);
        const std::string contentRange =
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes->size());
        testing::FakeHTTPAnswer answer{206, {{"Content-Range", contentRange}}, bytes->substr(first, last - first + 1)};
        if (first >= cutFrom) answer.cutAfter = 10;
        return std::optional<testing::FakeHTTPAnswer>(answer);
    });
}

// The keychain, runtime and cache folders of a mount, with a storage on one
// provider's fake and its descriptor and credential stored as the
// application does.
struct CloudStorageScene {
    explicit CloudStorageScene(CloudProviderKind provider = CloudProviderKind::dropbox)
        : drive(CloudStorageDrive::make(provider)) {}

    // Puts the storage on the drive and registers the mount.
    void keep(std::string bytes) {
        fileBytes = std::make_shared<const std::string>(bytes);
        locator = drive->put("Vault.tvc", std::move(bytes));
        registerMount();
    }
    // The mount's records, which an unmount removes.
    void registerMount() const { storeCloudMountDescriptor({1, mountID, locator, 0}); }

    fsextension::FileSystemServices services() const {
        return fsextension_test::cloudStorageServices(drive->settings(), mountID, "pw");
    }
    std::string url() const { return "tessarine-cloud://mount/" + mountID.text(); }
    std::vector<std::string> source(bool throughProxy) const {
        return throughProxy ? std::vector<std::string>{"--image", createCloudProxyFile(mountID)}
                            : std::vector<std::string>{url()};
    }
    std::string differences(const MountedCloudNamespace& mount, int& status) const {
        return testing::run("diff -r '" + source_.path() + "' '" + mount.mountPoint() + "'", &status);
    }
    const testing::TemporaryFolder& tree() const { return source_; }

    testing::TemporaryFolder work;
    testing::TemporaryFolder source_;
    testing::ScopedEnvironment caches{"XDG_CACHE_HOME", work.file("caches").c_str()};
    testing::TmpfsRecordsKeychain keychain;
    testing::PrivateRuntimeDirectory runtime;
    std::unique_ptr<CloudStorageDrive> drive;
    CloudObjectLocator locator;
    std::shared_ptr<const std::string> fileBytes;
    Uuid mountID = kStorageMountID;
};

// The drive's Dropbox fake; the scene must be on Dropbox.
FakeDropbox& dropboxOf(CloudStorageScene& scene) {
    return static_cast<fsextension_test::cloud_storage_drives_detail::DropboxStorageDrive&>(*scene.drive).fake();
}

// Every volume format on Dropbox, one on Google Drive (whose reads cost three
// requests each): the providers' byte paths differ, the engine's do not.
TEST(CloudStorageMount, StoragesKeptInACloudDriveMountByTheirURLAndThroughTheirProxy) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    struct Row {
        const char* what;
        CloudProviderKind provider;
        const char* format;
    };
    const Row rows[] = {
        {"FAT32 container on Dropbox", CloudProviderKind::dropbox, "fat32"},
        {"exFAT container on Dropbox", CloudProviderKind::dropbox, "exfat"},
        {"archive on Dropbox", CloudProviderKind::dropbox, "archive"},
        {"exFAT container on Google Drive", CloudProviderKind::googleDrive, "exfat"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CloudStorageScene scene(row.provider);
        std::string failure;
        std::string bytes = makeFixtureStorage(row.format, scene.tree().path(), scene.work.file("made.tvc"), failure);
        ASSERT_FALSE(bytes.empty()) << failure;
        scene.keep(std::move(bytes));
        for (const bool throughProxy : {false, true}) {
            SCOPED_TRACE(throughProxy ? "proxy file" : "URL");
            scene.registerMount();
            MountedCloudNamespace mount(scene.source(throughProxy), scene.services());
            ASSERT_TRUE(mount.mounted()) << mount.readyLine();
            int status = -1;
            const std::string differences = scene.differences(mount, status);
            EXPECT_EQ(status, 0) << differences;
            mount.unmount();
            // The mount's records go with it.
            EXPECT_FALSE(loadCloudMountDescriptor(kStorageMountID));
        }
    }
}

// Probes the mount's URL in a process of its own, as the application runs
// `tessarinefs probe` before it mounts; answers the probe's line.
std::string probeInAnotherProcess(const CloudStorageScene& scene) {
    const CloudServiceSettings settings = scene.drive->settings();
    std::string line;
    testing::runProgram({TESSARINE_CLOUD_PROBE_CHILD_EXE, scene.keychain.folder(), settings.endpoints.dropboxAPI,
                         settings.endpoints.dropboxContent, scene.url()},
                        &line);
    return line;
}

size_t commonRanges(const std::vector<std::string>& probed, const std::vector<std::string>& mounted) {
    const std::set<std::string> stored(probed.begin(), probed.end());
    size_t common = 0;
    for (const std::string& range : mounted) common += stored.count(range);
    return common;
}

TEST(CloudStorageMount, AMountAfterAProbeInAnotherProcessFetchesNoneOfTheProbesBlocks) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    CloudStorageScene scene;
    scene.keep(makeCloudStorage(scene.tree().path(), scene.work.file("vault.tvc")));
    // The container is registered with no application here: the probe's
    // verdict is "notRecognized", after it read what it needed.
    const std::string line = probeInAnotherProcess(scene);
    ASSERT_NE(line.find("\"ok\":true"), std::string::npos) << line;
    const std::vector<std::string> probed = scene.drive->contentRanges();
    ASSERT_FALSE(probed.empty());
    // Under another mount ID, which the probe's blocks are not kept for, the
    // same mount fetches some of them itself.
    for (const Uuid& mountID : {kStorageMountID, *Uuid::parse("5E6F7081-92A3-4B4C-8D5E-6F708192A3B4")}) {
        const bool probedID = mountID == kStorageMountID;
        SCOPED_TRACE(probedID ? "the probed mount ID" : "another mount ID");
        scene.mountID = mountID;
        scene.registerMount();
        const size_t before = scene.drive->contentRanges().size();
        MountedCloudNamespace mount(scene.url(), scene.services());
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        EXPECT_EQ(mountedFileText(mount.path("top.txt")), mountedFileText(scene.tree().file("top.txt")));
        mount.unmount();
        const std::vector<std::string> all = scene.drive->contentRanges();
        const std::vector<std::string> mounted(all.begin() + std::ptrdiff_t(before), all.end());
        if (probedID) {
            EXPECT_EQ(commonRanges(probed, mounted), 0u) << ::testing::PrintToString(mounted);
        } else {
            EXPECT_GT(commonRanges(probed, mounted), 0u) << ::testing::PrintToString(mounted);
        }
    }
}

TEST(CloudStorageMount, AnAnswerDroppedMidBodyIsAnInputOutputError) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    CloudStorageScene scene;
    scene.keep(makeCloudStorage(scene.tree().path(), scene.work.file("vault.tvc")));
    serveRanges(dropboxOf(scene), scene.fileBytes, 16u << 20);
    MountedCloudNamespace mount(scene.url(), scene.services());
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    const std::string copy = scene.work.file("large.copy");
    const std::string errors = scene.work.file("cat.errors");
    int status = -1;
    testing::run("sh -c \"cat '" + mount.path("large.bin") + "' > '" + copy + "' 2> '" + errors + "'\"", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(mountedFileText(errors).find("Input/output error"), std::string::npos);
    // What was served before the failure is the file's own.
    const std::string compared = testing::run("cmp '" + copy + "' '" + scene.tree().file("large.bin") + "'", &status);
    EXPECT_NE(compared.find("EOF on"), std::string::npos) << compared;
    const auto record = loadCloudMountFailureRecord(kStorageMountID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->code, CloudMountFailureCode::provider);
}

TEST(CloudStorageMount, AnObjectReplacedOnTheServerFailsReadsAsChanged) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    for (const CloudProviderKind provider : {CloudProviderKind::dropbox, CloudProviderKind::googleDrive}) {
        SCOPED_TRACE(cloudProviderRawValue(provider));
        CloudStorageScene scene(provider);
        scene.keep(makeCloudStorage(scene.tree().path(), scene.work.file("vault.tvc")));
        MountedCloudNamespace mount(scene.url(), scene.services());
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        scene.drive->replace();
        const std::string errors = scene.work.file("cat.errors");
        int status = -1;
        testing::run("sh -c \"cat '" + mount.path("large.bin") + "' > /dev/null 2> '" + errors + "'\"", &status);
        EXPECT_NE(status, 0);
        const std::string said = mountedFileText(errors);
        EXPECT_TRUE(said.find("Input/output error") != std::string::npos ||
                    said.find("Stale file handle") != std::string::npos)
            << said;
        const auto record = loadCloudMountFailureRecord(kStorageMountID);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->code, CloudMountFailureCode::remoteObjectChanged);
    }
}

TEST(CloudStorageMount, ABackingThatCannotBeMadeFailsTheMountWithAnInputOutputError) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    struct Row {
        const char* what;
        bool emptyRevision;
        bool credential;
        CloudMountFailureCode expected;
    };
    const Row rows[] = {
        {"no revision recorded", true, true, CloudMountFailureCode::remoteObjectChanged},
        {"no credential stored", false, false, CloudMountFailureCode::notAuthenticated},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CloudStorageScene scene;
        scene.keep(makeCloudStorage(scene.tree().path(), scene.work.file("vault.tvc")));
        if (row.emptyRevision) scene.locator.revision = "";
        if (!row.credential) {
            const std::string account = cloudCredentialAccount(CloudProviderKind::dropbox, FakeDropbox::kAccountID);
            KeychainBackend::shared().perform(
                [&](KeychainItems& items) { items.remove(kCloudCredentialService, account); });
        }
        scene.registerMount();
        for (const bool throughProxy : {false, true}) {
            SCOPED_TRACE(throughProxy ? "proxy file" : "URL");
            MountedCloudNamespace mount(scene.source(throughProxy), scene.services());
            ASSERT_FALSE(mount.mounted()) << mount.readyLine();
            const nlohmann::json answer = nlohmann::json::parse(mount.readyLine(), nullptr, false);
            ASSERT_TRUE(answer.is_object()) << mount.readyLine();
            const int error = fskit::errnoForError(
                {answer.value("domain", std::string()), answer.value("code", 0), answer.value("message", "")});
            EXPECT_TRUE(error == EIO || error == ESTALE) << mount.readyLine();
            const auto record = loadCloudMountFailureRecord(kStorageMountID);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->code, row.expected);
        }
    }
}

}  // namespace
}  // namespace tessarine
