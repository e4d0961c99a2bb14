// A storage kept on the loopback Dropbox fake, with the descriptor and
// credential in a keychain of the test's own, mounted through FUSE by its
// cloud mount URL and through a proxy file served as a disk: diff(1)
// compares the mounted tree with the source, and a provider that drops every
// answer mid-body from some offset on turns into EIO for cat(1), after
// exactly the bytes before that offset.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cloudcore/cloud_curl_transport.h"
#include "cloudcore/records/cloud_credential_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "engine/session/storage_session.h"
#include "fsextension/cloud/cloud_mount_backing.h"
#include "fsextension/cloud/cloud_provider_random_access_reader.h"
#include "tests/cloudcore/records/records_test_support.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/fsextension/cloud/mounted_cloud_namespace.h"
#include "tests/support/cloud/fake_dropbox.h"
#include "tests/support/private_runtime_directory.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/shell_command.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

using fsextension_test::MountedCloudNamespace;
using testing::FakeDropbox;

constexpr uint64_t kCloudStorageBytes = 40u << 20;
const Uuid kStorageMountID = *Uuid::parse("0B1C2D3E-4F50-4A61-8B72-9C8DAEBFC0D1");

// Files of several sizes; the large one spans content windows.
std::map<std::string, std::vector<uint8_t>> cloudStorageTree() {
    return {{"/docs/a.bin", session_test::pattern(300 * 1024, 3)},
            {"/docs/deep/b.txt", session_test::pattern(17, 5)},
            {"/docs/deep/empty", {}},
            {"/large.bin", session_test::pattern(19 * 1048576 + 123, 9)},
            {"/top.txt", session_test::pattern(4096, 11)}};
}

// The tree as files below `root`, and as a container made by the engine.
std::string makeCloudStorage(const std::string& root, const std::string& container) {
    auto session = StorageSession::create(container, "pw", kCloudStorageBytes, nullptr, false, nullptr);
    std::set<std::string> folders;
    for (const auto& [file, bytes] : cloudStorageTree()) {
        for (auto slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
            const std::string folder = file.substr(0, slash);
            if (folders.insert(folder).second) session->createDirectory(folder);
            std::filesystem::create_directories(root + folder);
        }
        session->writeFile(file, bytes);
        std::ofstream out(root + file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    session->close();
    std::ifstream in(container, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

// The keychain, runtime and cache folders of the mount, with the storage on
// the fake and its descriptor and credential stored as the application does.
struct CloudStorageScene {
    CloudStorageScene() {
        fake.addAccessToken("OLD");
        const std::string bytes = makeCloudStorage(source.path(), work.file("vault.tvc"));
        const nlohmann::json entry = fake.addFile("Vault.tvc", "rev1", bytes);
        storeCloudCredential(CloudProviderKind::dropbox, FakeDropbox::kAccountID, {"OLD", "r1", std::nullopt});
        storeCloudMountDescriptor({1,
                                   kStorageMountID,
                                   {CloudProviderKind::dropbox, FakeDropbox::kAccountID, entry["id"].get<std::string>(),
                                    "Vault.tvc", bytes.size(), "rev1"},
                                   0});
        fileBytes = std::make_shared<const std::string>(bytes);
    }

    fsextension::FileSystemServices services() {
        auto registry = std::make_shared<fsextension_test::FakeRegistryPort>();
        registry->mountTokens[kStorageMountID.text()] = "pw";
        fsextension::FileSystemServices services;
        services.registry = registry;
        services.loadCloudMountDescriptor = [](const Uuid& id) { return loadCloudMountDescriptor(id); };
        services.makeCloudBacking = [settings = fake.settings()](
                                        const CloudMountDescriptor& descriptor,
                                        bool forMount) -> std::shared_ptr<fsextension::CloudReadBacking> {
            using Reader = CloudProviderRandomAccessReader;
            return fsextension::makeCloudMountBacking(
                descriptor, forMount,
                makeCloudHTTPClient(
                    {.requestTimeout = Reader::kRequestTimeout, .resourceTimeout = Reader::kResourceTimeout}),
                settings);
        };
        return services;
    }
    std::string url() const { return "tessarine-cloud://mount/" + kStorageMountID.text(); }

    testing::TemporaryFolder work;
    testing::TemporaryFolder source;
    testing::ScopedEnvironment caches{"XDG_CACHE_HOME", work.file("caches").c_str()};
    testing::TmpfsRecordsKeychain keychain;
    testing::PrivateRuntimeDirectory runtime;
    FakeDropbox fake;
    std::shared_ptr<const std::string> fileBytes;
};

TEST(CloudStorageMount, AStorageKeptInDropboxMountsByItsURLAndThroughItsProxy) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    for (const bool throughProxy : {false, true}) {
        SCOPED_TRACE(throughProxy ? "proxy file" : "URL");
        CloudStorageScene scene;
        const std::vector<std::string> source =
            throughProxy ? std::vector<std::string>{"--image", createCloudProxyFile(kStorageMountID)}
                         : std::vector<std::string>{scene.url()};
        MountedCloudNamespace mount(source, scene.services());
        ASSERT_TRUE(mount.mounted()) << mount.readyLine();
        int status = -1;
        const std::string differences =
            testing::run("diff -r '" + scene.source.path() + "' '" + mount.mountPoint() + "'", &status);
        EXPECT_EQ(status, 0) << differences;
        mount.unmount();
        // The mount's records go with it.
        EXPECT_FALSE(loadCloudMountDescriptor(kStorageMountID));
    }
}

TEST(CloudStorageMount, AnAnswerDroppedMidBodyIsAnInputOutputError) {
    if (const std::string reason = fsextension_test::mountSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    CloudStorageScene scene;
    serveRanges(scene.fake, scene.fileBytes, 16u << 20);
    MountedCloudNamespace mount(scene.url(), scene.services());
    ASSERT_TRUE(mount.mounted()) << mount.readyLine();
    const std::string copy = scene.work.file("large.copy");
    const std::string errors = scene.work.file("cat.errors");
    int status = -1;
    testing::run("sh -c \"cat '" + mount.path("large.bin") + "' > '" + copy + "' 2> '" + errors + "'\"", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(testing::run("cat '" + errors + "'").find("Input/output error"), std::string::npos);
    // What was served before the failure is the file's own.
    const std::string compared = testing::run("cmp '" + copy + "' '" + scene.source.file("large.bin") + "'", &status);
    EXPECT_NE(compared.find("EOF on"), std::string::npos) << compared;
    const auto record = loadCloudMountFailureRecord(kStorageMountID);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->code, CloudMountFailureCode::provider);
}

}  // namespace
}  // namespace tessarine
